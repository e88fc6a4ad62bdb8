// The Run-key entry against the registry (wine's in CI), and the command lines it writes read
// back the way Windows splits them. Every test works under a key or value name of its own.

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <gtest/gtest.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "platform/autostart.h"
#include "platform/windows/command_line.h"
#include "platform/windows/run_key.h"
#include "platform/windows/utf16.h"

namespace morvik::platform::windows {
namespace {

std::filesystem::path u8path(std::u8string_view text) { return std::filesystem::path(text); }

// The text of a REG_SZ value; nothing when it is not there.
std::optional<std::wstring> read_value(const std::wstring& key, const std::wstring& name) {
  DWORD bytes = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                     &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr,
                     text.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  text.resize(bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// The arguments Windows reads from a command line (its program first).
std::vector<std::wstring> split(const std::wstring& line) {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  ::LocalFree(argv);
  return args;
}

TEST(CommandLine, EveryArgumentIsReadBackUnchanged) {
  const std::vector<std::wstring> cases = {
      L"--hidden",
      L"two words",
      L"",
      L"quote\"inside",
      L"trailing\\",
      L"blank and trailing\\",
      L"\\\\server\\share",
      L"back\\\\\"quote",
      L"tab\there",
      L"%APPDATA% & ^x",
      L"\uBAA8\uB974\uBE45 \uD3F4\uB354",
  };
  std::wstring line = L"program.exe";
  for (const auto& arg : cases) append_argument(line, arg);
  const auto args = split(line);
  ASSERT_EQ(args.size(), cases.size() + 1) << to_utf8(line);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(args[i + 1], cases[i]) << "case " << i << " in " << to_utf8(line);
}

class RunKey : public testing::Test {
 protected:
  void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }

  const std::wstring key_ = L"Software\\MorvikTest\\Run" + to_utf16(random_hex(6)).value();
  // A program in a folder with a blank and Hangul, as under "C:\Program Files".
  const std::filesystem::path program_ = u8path(u8"C:\\Program Files\\모르빅\\morvik.exe");
};

TEST_F(RunKey, EnableWritesTheCommandLineAndDisableRemovesIt) {
  auto entry = make_run_key_entry(key_, "Morvik", program_, {"--hidden"});
  EXPECT_EQ(entry->is_enabled(), false);
  ASSERT_TRUE(entry->enable());
  ASSERT_TRUE(entry->enable()) << "a second enable replaces the value";
  EXPECT_EQ(entry->is_enabled(), true);

  const auto line = read_value(key_, L"Morvik");
  ASSERT_TRUE(line);
  EXPECT_EQ(split(*line), (std::vector<std::wstring>{program_.wstring(), L"--hidden"}))
      << to_utf8(*line);

  ASSERT_TRUE(entry->disable());
  EXPECT_EQ(entry->is_enabled(), false);
  EXPECT_FALSE(read_value(key_, L"Morvik"));
  EXPECT_TRUE(entry->disable()) << "an entry that is not there counts as removed";
}

TEST_F(RunKey, DisableOfAKeyThatWasNeverMadeSucceeds) {
  auto entry = make_run_key_entry(key_, "Morvik", program_, {});
  EXPECT_TRUE(entry->disable());
  EXPECT_EQ(entry->is_enabled(), false);
}

TEST_F(RunKey, ARelativeProgramIsRefusedAndNothingIsWritten) {
  auto entry = make_run_key_entry(key_, "Morvik", u8path(u8"morvik.exe"), {"--hidden"});
  const auto enabled = entry->enable();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), "자동실행 프로그램 경로가 절대 경로가 아님");
  EXPECT_EQ(entry->is_enabled(), false);
}

TEST(StartupEntry, UsesTheUsersRunKeyUnderTheProductName) {
  const std::string name = "MorvikTest-" + random_hex(6);
  const std::wstring wide_name = to_utf16(name).value();
  const auto program = u8path(u8"C:\\Morvik\\morvik.exe");
  auto entry = make_startup_entry(name, program, {"--hidden"});
  ASSERT_TRUE(entry->enable());
  const auto line = read_value(kRunKey, wide_name);
  ASSERT_TRUE(entry->disable());
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, L"C:\\Morvik\\morvik.exe --hidden");
  EXPECT_FALSE(read_value(kRunKey, wide_name));
}

}  // namespace
}  // namespace morvik::platform::windows
