// The Windows file calls: a rename blocked by an open handle is tried again, the new file is the
// user's alone and never one that a link at the temporary name leads to, names are UTF-16 (Hangul
// included), and a missing file or folder is no failure.
// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <aclapi.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/file_io.h"
#include "platform/windows/file_replace.h"

namespace morvik::platform {
namespace {

// A fresh folder under the temporary directory, removed with its content afterwards.
class TempDir {
 public:
  explicit TempDir(const char* prefix) {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            (std::string(prefix) + "-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directory(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A handle on the target as a reader in the middle of its read holds it.
HANDLE hold(const std::filesystem::path& path) {
  return ::CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(FileIoWindows, ARenameThatAnOpenHandleBlocksIsTriedAgainOnceItIsClosed) {
  TempDir dir("morvik-file-io");
  const auto target = dir.path() / u8"settings.json";
  const auto temp = dir.path() / u8"settings.json.tmp";
  ASSERT_TRUE(replace_file(temp, target, "old").has_value());
  HANDLE reader = hold(target);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  int pauses = 0;
  auto replaced = windows::replace_file_pausing(temp, target, "new", [&] {
    if (++pauses == 1) ::CloseHandle(reader);  // the reader is done
  });
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_LE(pauses, 1);
  EXPECT_EQ(read_file(target).value_or(std::nullopt), std::optional<std::string>("new"));
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(FileIoWindows, AHandleThatStaysOpenFailsTheReplacementAndTheOldContentStays) {
  TempDir dir("morvik-file-io");
  const auto target = dir.path() / u8"settings.json";
  const auto temp = dir.path() / u8"settings.json.tmp";
  ASSERT_TRUE(replace_file(temp, target, "old").has_value());
  // Without delete sharing, as another program might hold it.
  HANDLE other = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  int pauses = 0;
  auto replaced = windows::replace_file_pausing(temp, target, "new", [&] { ++pauses; });
  ::CloseHandle(other);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().find("Windows 오류") != std::string::npos) << replaced.error();
  EXPECT_EQ(pauses, windows::kRenameAttempts - 1);
  EXPECT_EQ(read_file(target).value_or(std::nullopt), std::optional<std::string>("old"));
}

// A second name for another file, planted at the temporary name (a hard link needs no privilege
// on Windows): the save removes the name and never writes into the file behind it.
TEST(FileIoWindows, ALinkAtTheTemporaryNameIsRemovedNotWrittenThrough) {
  TempDir dir("morvik-file-io");
  const auto victim = dir.path() / u8"victim.txt";
  const auto target = dir.path() / u8"settings.json";
  const auto temp = dir.path() / u8"settings.json.tmp";
  ASSERT_TRUE(replace_file(dir.path() / u8"victim.tmp", victim, "the victim's own").has_value());
  ASSERT_TRUE(::CreateHardLinkW(temp.c_str(), victim.c_str(), nullptr)) << ::GetLastError();
  auto replaced = replace_file(temp, target, "new settings");
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(read_file(victim).value_or(std::nullopt),
            std::optional<std::string>("the victim's own"));
  EXPECT_EQ(read_file(target).value_or(std::nullopt), std::optional<std::string>("new settings"));
  EXPECT_FALSE(std::filesystem::exists(temp));
}

// Only a disk file no larger than the bound is read; a pipe (which would wait for a writer), a
// device, a folder or a larger file is refused at once.
TEST(FileIoWindows, OnlyASmallDiskFileIsRead) {
  TempDir dir("morvik-file-io");
  const auto big = dir.path() / u8"settings.json";
  ASSERT_TRUE(replace_file(dir.path() / u8"settings.json.tmp", big,
                           std::string(kSmallFileMaxBytes + 1, 'x'))
                  .has_value());
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\morvik-file-io-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE pipe = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0,
                                   0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
  const struct {
    const char* what;
    std::filesystem::path path;
    const char* says;
  } cases[] = {
      {"a file over the bound", big, "파일이 너무 큼"},
      {"a named pipe", std::filesystem::path(pipe_name), "일반 파일이 아님"},
      {"the NUL device", std::filesystem::path(L"NUL"), "일반 파일이 아님"},
      {"a folder", dir.path(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_file(c.path);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find(c.says), std::string::npos) << read.error();
  }
  ::CloseHandle(pipe);
  auto whole = read_file(big, kSmallFileMaxBytes + 1);  // a caller's own bound
  ASSERT_TRUE(whole && *whole) << (whole ? "no file" : whole.error());
  EXPECT_EQ((*whole)->size(), kSmallFileMaxBytes + 1);
}

// Wine accepts a file's access list and keeps none: it reports the same default list for every
// file. The check below then needs a real Windows.
bool wine_keeps_no_access_lists() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

TEST(FileIoWindows, TheNewFileIsTheCurrentUsersAlone) {
  if (wine_keeps_no_access_lists()) GTEST_SKIP() << "wine keeps no access lists on files";
  TempDir dir("morvik-file-io");
  const auto target = dir.path() / u8"settings.json";
  ASSERT_TRUE(replace_file(dir.path() / u8"settings.json.tmp", target, "x").has_value());

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the folder's entries are inherited";
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  EXPECT_TRUE(::EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
  ::LocalFree(descriptor);
}

TEST(FileIoWindows, HangulNamesAndMissingFilesOrFolders) {
  TempDir dir("morvik-file-io");
  const auto target = dir.path() / u8"설정.json";
  ASSERT_TRUE(replace_file(dir.path() / u8"설정.json.tmp", target, "값").has_value());
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(read_file(target).value_or(std::nullopt), std::optional<std::string>("값"));

  for (const auto& missing :
       {dir.path() / u8"없음.json", dir.path() / u8"없는 폴더" / u8"a.json"}) {
    auto read = read_file(missing);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_FALSE(read->has_value());
  }
}

}  // namespace
}  // namespace morvik::platform
