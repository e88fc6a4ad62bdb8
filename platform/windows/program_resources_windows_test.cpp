// The resources of the built morvik.exe (in the build folder, where the tests run), read as
// Windows reads them: the version, after whose FileDescription Windows names the program in its
// notifications, the taskbar and Task Manager, and the icon in every size the shell asks for.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <gtest/gtest.h>
#include <winver.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/shell/lib/app_context.h"
#include "platform/windows/utf16.h"

namespace morvik::platform::windows {
namespace {

// Both tests pass this bare name to Windows, which looks it up by its search rules, so they depend
// on the folder they run in.
constexpr const wchar_t* kProgram = L"morvik.exe";

// Failures come back as marker texts instead of stopping the test, so the caller's comparison
// prints what went wrong. The found text lies inside `info`; returning a wstring copies it out.
std::wstring string_value(const std::vector<char>& info, const std::wstring& name) {
  struct Translation {
    WORD language;
    WORD code_page;
  };
  Translation* translations = nullptr;
  UINT bytes = 0;
  // The size check comes before `translations[0]` is read, as a table shorter than one pair has no
  // first element. Only that first pair is used.
  if (!::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &bytes) ||
      bytes < sizeof(Translation))
    return L"<no translation>";
  wchar_t path[128];
  // Language and code page become eight hex digits: 0x0409 and 0x04b0 give "040904b0". With the
  // longest name asked for here, the path takes 40 of the 128 units.
  swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language,
           translations[0].code_page, name.c_str());
  wchar_t* value = nullptr;
  UINT units = 0;
  if (!::VerQueryValueW(info.data(), path, reinterpret_cast<void**>(&value), &units) || !value)
    return L"<none>";
  return value;
}

TEST(ProgramResources, TheVersionNamesTheProgramMorvikAndItsVersion) {
  DWORD handle = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(kProgram, &handle);
  ASSERT_GT(size, 0u) << "morvik.exe has no version resource (" << ::GetLastError() << ")";
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(kProgram, 0, size, info.data()));
  // A version that does not convert becomes "?", so the comparisons below fail instead of reading
  // an empty result.
  const std::wstring version = to_utf16(shell::APP_VERSION).value_or(L"?");
  EXPECT_EQ(string_value(info, L"FileDescription"), L"Morvik");
  EXPECT_EQ(string_value(info, L"ProductName"), L"Morvik");
  EXPECT_EQ(string_value(info, L"FileVersion"), version);
  EXPECT_EQ(string_value(info, L"ProductVersion"), version);

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT bytes = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &bytes));
  ASSERT_GE(bytes, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  // Each DWORD packs two 16-bit numbers, the higher one first: 7.0 is 0x00070000. These literals
  // do not follow APP_VERSION, so a new version must change them too.
  EXPECT_EQ(fixed->dwFileVersionMS, (0u << 16) | 3u);  // 0.3
  EXPECT_EQ(fixed->dwFileVersionLS, (7u << 16) | 0u);  // .7.0
}

#pragma pack(push, 2)
// The fields take 14 bytes. Default alignment would pad the struct to 16, and the reading loop
// would then step past the start of the second entry.
struct GroupIconEntry {
  BYTE width;
  BYTE height;
  BYTE colors;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(ProgramResources, TheIconHasEverySizeTheShellAsksFor) {
  // Mapped as data, the program's resources can be read without running its code.
  HMODULE program = ::LoadLibraryExW(kProgram, nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(program, nullptr) << ::GetLastError();
  HRSRC group = ::FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // icon group
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const BYTE*>(::LockResource(::LoadResource(program, group)));
  ASSERT_NE(dir, nullptr);
  WORD count = 0;
  // The count is the third WORD of the header, and the entries follow at byte 6: the second one
  // starts at 6 + 14 = 20.
  std::memcpy(&count, dir + 4, sizeof count);
  std::vector<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    GroupIconEntry entry{};
    std::memcpy(&entry, dir + 6 + i * sizeof(GroupIconEntry), sizeof entry);
    // A BYTE cannot hold 256, so the format stores that width as 0.
    const int size = entry.width == 0 ? 256 : entry.width;
    sizes.push_back(size);
    EXPECT_EQ(entry.bit_count, 32) << size;
    // Windows makes an icon of that size from the image.
    HRSRC image = ::FindResourceW(program, MAKEINTRESOURCEW(entry.id), MAKEINTRESOURCEW(3));
    ASSERT_NE(image, nullptr) << size;
    auto* bits = static_cast<BYTE*>(::LockResource(::LoadResource(program, image)));
    HICON icon = ::CreateIconFromResourceEx(bits, ::SizeofResource(program, image), TRUE,
                                            0x00030000, size, size, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO made{};
    ASSERT_TRUE(::GetIconInfo(icon, &made));
    BITMAP color{};
    ::GetObjectW(made.hbmColor, sizeof color, &color);
    EXPECT_EQ(color.bmWidth, size);
    EXPECT_EQ(color.bmHeight, size);
    // GetIconInfo creates these bitmaps for the caller; destroying the icon does not free them.
    if (made.hbmColor) ::DeleteObject(made.hbmColor);
    if (made.hbmMask) ::DeleteObject(made.hbmMask);
    ::DestroyIcon(icon);
  }
  // The comparison includes order, so the entries must be stored from smallest to largest, without
  // duplicates.
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 48, 256}));
  ::FreeLibrary(program);
}

}  // namespace
}  // namespace morvik::platform::windows
