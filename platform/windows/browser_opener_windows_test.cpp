// The Windows browser opener hands the URL whole to the system, with COM initialised on the
// calling thread for the call: it is called from the command thread, where nothing else
// initialises COM. The system's call is replaced by one that records what it was handed.

#include <gtest/gtest.h>
#include <objbase.h>

#include <string>
#include <thread>

#include "platform/windows/shell_execute.h"

namespace morvik::platform::windows {
namespace {

// The COM apartment of the calling thread, or nothing when COM is not initialised there.
std::optional<APTTYPE> apartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  if (FAILED(::CoGetApartmentType(&type, &qualifier))) return std::nullopt;
  return type;
}

struct Seen {
  std::wstring file;
  std::wstring verb;
  std::optional<APTTYPE> apartment;
  int calls = 0;
};

std::unique_ptr<BrowserOpener> recording(Seen& seen) {
  return make_shell_browser_opener([&seen](SHELLEXECUTEINFOW& info) {
    ++seen.calls;
    seen.file = info.lpFile ? info.lpFile : L"";
    seen.verb = info.lpVerb ? info.lpVerb : L"";
    seen.apartment = apartment();
    return true;
  });
}

TEST(WindowsBrowserOpener, CallsTheSystemWithComOnAThreadThatHadNone) {
  const std::string url = "https://example.test/guide/okx?a=1&b=%41^x";
  Seen seen;
  std::expected<void, std::string> opened;
  std::optional<APTTYPE> after{APTTYPE_MTA};
  std::thread command_thread([&] {  // a fresh thread, as the command thread is
    ASSERT_EQ(apartment(), std::nullopt);
    opened = recording(seen)->open(url);
    after = apartment();
  });
  command_thread.join();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.file, L"https://example.test/guide/okx?a=1&b=%41^x");
  EXPECT_EQ(seen.verb, L"open");
  // A single-threaded apartment (the first one of a process is its main one).
  ASSERT_TRUE(seen.apartment) << "ShellExecuteExW called without COM";
  EXPECT_TRUE(*seen.apartment == APTTYPE_STA || *seen.apartment == APTTYPE_MAINSTA)
      << *seen.apartment;
  EXPECT_EQ(after, std::nullopt) << "COM left initialised on the thread";
}

TEST(WindowsBrowserOpener, KeepsTheApartmentAThreadAlreadyHas) {
  Seen seen;
  std::optional<APTTYPE> during_after;
  std::thread worker([&] {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    EXPECT_TRUE(recording(seen)->open("http://127.0.0.1:8080/x"));
    during_after = apartment();
    ::CoUninitialize();
  });
  worker.join();
  EXPECT_EQ(seen.apartment, APTTYPE_MTA);
  EXPECT_EQ(during_after, APTTYPE_MTA);
}

TEST(WindowsBrowserOpener, RefusesWhatIsNotAWebPageWithoutCallingTheSystem) {
  Seen seen;
  auto opener = recording(seen);
  for (const char* url : {"file:///C:/Windows/notepad.exe", "C:\\x.exe", "mailto:a@b", ""})
    EXPECT_EQ(opener->open(url),
              (std::expected<void, std::string>(std::unexpected("웹 주소가 아님"))))
        << url;
  EXPECT_EQ(seen.calls, 0);
}

}  // namespace
}  // namespace morvik::platform::windows
