/*
 * Converts text between UTF-8 and UTF-16 through the Win32 conversion calls, and turns Windows and
 * Winsock error numbers into short Korean sentences. Both conversions call the API twice: first
 * without an output buffer to learn the length, then into a string of exactly that length. They
 * report trouble differently, to_utf16 with an empty optional and to_utf8 with an empty string.
 * The functions share no state.
 */
#include <fmt/format.h>
#include <windows.h>

#include <climits>

#include "platform/windows/utf16.h"

namespace morvik::platform::windows {

std::optional<std::wstring> to_utf16(std::string_view utf8) {
  // The API fails on a length of zero, so without this line empty text would be reported as
  // invalid UTF-8.
  if (utf8.empty()) return std::wstring();
  // The API takes lengths as int; a larger size would not survive the cast below.
  if (utf8.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const int in = static_cast<int>(utf8.size());
  // The length is passed explicitly, so n counts no terminating NUL and a NUL inside the text is
  // converted like other characters.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), n) != n)
    return std::nullopt;
  return out;
}

std::string to_utf8(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > static_cast<size_t>(INT_MAX)) return {};
  const int in = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(unsigned long code) {
  const char* meaning = nullptr;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      meaning = "파일이 없음";
      break;
    case ERROR_PATH_NOT_FOUND:
      meaning = "경로가 없음";
      break;
    case ERROR_ACCESS_DENIED:
      meaning = "접근 거부";
      break;
    case ERROR_SHARING_VIOLATION:
      meaning = "다른 프로그램이 파일을 사용 중";
      break;
    case ERROR_LOCK_VIOLATION:
      meaning = "파일의 일부가 잠겨 있음";
      break;
    case ERROR_DISK_FULL:
      meaning = "디스크 공간 부족";
      break;
    case ERROR_INVALID_PARAMETER:
      meaning = "잘못된 인자";
      break;
    case ERROR_INVALID_NAME:
      meaning = "잘못된 이름";
      break;
    case ERROR_ALREADY_EXISTS:
      meaning = "이미 있음";
      break;
    case ERROR_NOT_FOUND:
      meaning = "항목이 없음";
      break;
    case ERROR_NO_SUCH_LOGON_SESSION:
      meaning = "로그온 세션이 없음";
      break;
    case ERROR_BAD_USERNAME:
      meaning = "잘못된 사용자 이름";
      break;
    // Winsock numbers start at 10000, so they share this switch with the system codes without
    // clashing: WSAEACCES is 10013, ERROR_ACCESS_DENIED is 5.
    case WSAEACCES:
      meaning = "소켓 접근 거부 (다른 프로그램이 주소를 독점 사용 중)";
      break;
    case WSAEADDRINUSE:
      meaning = "주소가 이미 사용 중";
      break;
    case WSAEADDRNOTAVAIL:
      meaning = "사용할 수 없는 주소";
      break;
    case WSAECONNREFUSED:
      meaning = "연결 거부";
      break;
    case WSAECONNRESET:
      meaning = "상대가 연결을 재설정함";
      break;
    case WSAECONNABORTED:
      meaning = "연결이 중단됨";
      break;
    case WSAETIMEDOUT:
      meaning = "시간 초과";
      break;
    case WSAEMFILE:
      meaning = "열린 소켓이 너무 많음";
      break;
    case WSAENOBUFS:
      meaning = "버퍼 공간 부족";
      break;
    case WSANOTINITIALISED:
      meaning = "Winsock이 초기화되지 않음";
      break;
    default:
      break;
  }
  // Code 5 gives "접근 거부 (Windows 오류 5)"; a code without a case above gives the number alone.
  if (meaning) return fmt::format("{} (Windows 오류 {})", meaning, code);
  return fmt::format("Windows 오류 {}", code);
}

}  // namespace morvik::platform::windows
