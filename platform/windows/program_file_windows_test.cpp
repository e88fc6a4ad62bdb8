// The program file on Windows: a program that is running cannot be deleted or overwritten, only
// renamed, so installing moves it aside and a later update removes what was set aside. A file
// marked read-only stands in for the running program here (it too can be renamed but not
// deleted).

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
// clang-format on
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "platform/program_file.h"
#include "testing/file_text.h"

namespace morvik::platform {
namespace {

using morvik::test::read_text;

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class ProgramFileWindows : public testing::Test {
 protected:
  void SetUp() override {
    const std::string tag = random_hex(6);
    dir_ = std::filesystem::temp_directory_path() /
           std::filesystem::path(u8"모르빅 업데이트-" + std::u8string(tag.begin(), tag.end()));
    std::filesystem::create_directories(dir_);
    program_ = dir_ / std::filesystem::path(u8"morvik.exe");
    std::ofstream(program_, std::ios::binary) << "old program";
  }
  void TearDown() override {
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::wstring> names() const {
    std::vector<std::wstring> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      out.push_back(entry.path().filename().wstring());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path dir_;
  std::filesystem::path program_;
};

TEST_F(ProgramFileWindows, ARunningProgramIsMovedAsideAndRemovedByTheNextUpdate) {
  ASSERT_TRUE(::SetFileAttributesW(program_.c_str(), FILE_ATTRIBUTE_READONLY));
  auto program = make_program_file(program_);
  {
    auto staged = program->stage();
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE((*staged)->write(bytes_of("new program")));
    auto back = (*staged)->read_back();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, bytes_of("new program"));
    auto installed = (*staged)->install();
    ASSERT_TRUE(installed) << installed.error();
  }
  EXPECT_EQ(read_text(program_), "new program");
  // The old program could not be deleted: it waits beside the new one.
  auto left = names();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], L"morvik.exe");
  EXPECT_TRUE(left[1].starts_with(L"morvik.exe.old-")) << std::filesystem::path(left[1]).string();

  // Once the old program has ended, the next update's staging removes it.
  ::SetFileAttributesW((dir_ / left[1]).c_str(), FILE_ATTRIBUTE_NORMAL);
  {
    auto staged = program->stage();
    ASSERT_TRUE(staged) << staged.error();
  }
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"morvik.exe"}));
}

TEST_F(ProgramFileWindows, AnOldProgramNotInUseIsGoneAtOnceAndADroppedStageLeavesNothing) {
  auto program = make_program_file(program_);
  {
    auto staged = program->stage();
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE((*staged)->write(bytes_of("never installed")));
    EXPECT_EQ(names().size(), 2u) << "the staged file sits beside the program";
  }
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"morvik.exe"}));
  EXPECT_EQ(read_text(program_), "old program");

  auto staged = program->stage();
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE((*staged)->write(bytes_of("new program")));
  ASSERT_TRUE((*staged)->install());
  staged->reset();
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"morvik.exe"}));
  EXPECT_EQ(read_text(program_), "new program");
}

TEST(RunningProgramPath, IsTheFullPathOfThisTestProgram) {
  const auto path = running_program_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename().wstring(), L"platform_windows_program_file_windows_test.exe");
  EXPECT_TRUE(std::filesystem::exists(*path));
}

// Another program holds morvik.exe open without delete sharing, as a virus scanner does while it
// reads it: for 300 ms the install waits it out; one that never lets go fails the install with a
// sentence that says so, and the program file and its folder stay as they were.
TEST_F(ProgramFileWindows, AProgramFileHeldByAnotherProgramIsWaitedForABoundedTime) {
  const struct {
    const char* name;
    bool lets_go;
  } cases[] = {{"held for 300 ms", true}, {"held for good", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(program_, std::ios::binary | std::ios::trunc) << "old program";
    auto program = make_program_file(program_);
    auto staged = program->stage();
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE((*staged)->write(bytes_of("new program")));
    HANDLE holder = ::CreateFileW(program_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << ::GetLastError();
    std::thread lets_go;
    if (c.lets_go) {
      lets_go = std::thread([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::CloseHandle(holder);
      });
    }
    auto installed = (*staged)->install();
    if (c.lets_go) {
      lets_go.join();
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(read_text(program_), "new program");
      continue;
    }
    ::CloseHandle(holder);
    ASSERT_FALSE(installed) << "installed through a handle that never let go";
    EXPECT_TRUE(installed.error().starts_with("프로그램 파일 교체 실패: 다른 프로그램이 "))
        << installed.error();
    EXPECT_NE(installed.error().find("쥐고 놓지 않음"), std::string::npos) << installed.error();
    staged->reset();
    EXPECT_EQ(read_text(program_), "old program");
    EXPECT_EQ(names(), std::vector<std::wstring>{L"morvik.exe"}) << "nothing half-changed";
  }
}

}  // namespace
}  // namespace morvik::platform
