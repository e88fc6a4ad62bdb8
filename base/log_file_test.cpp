#include "base/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/crypto.h"
#include "base/log.h"
#include "testing/file_text.h"

namespace morvik {
namespace {

namespace fs = std::filesystem;

fs::path utf8_path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// A fresh folder whose name is not plain ASCII, as a user's data folder often is not; the
// file's sink is taken off and the folder removed afterwards.
class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / utf8_path("morvik-log-" + random_hex(6));
    folder_ = root_ / u8"로그 폴더";
  }
  void TearDown() override {
    if (sink_) remove_log_sink(sink_);
    sink_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void start(LogFileLimits limits = {}) {
    auto sink = add_log_file(folder_, limits);
    ASSERT_TRUE(sink.has_value()) << sink.error();
    sink_ = *sink;
  }

  fs::path root_;
  fs::path folder_;
  spdlog::sink_ptr sink_;
};

TEST_F(LogFileTest, ALoggedLineLandsInTheFile) {
  start();
  auto log = logger("morvik_test::log_file");
  log->info("리밸런싱 완료: 체결 {}건", 3);
  log->flush();
  const std::string text = test::read_text(folder_ / u8"morvik.log");
  EXPECT_NE(text.find("리밸런싱 완료: 체결 3건"), std::string::npos) << text;
  EXPECT_NE(text.find("morvik_test::log_file"), std::string::npos) << text;
}

TEST_F(LogFileTest, RotationKeepsTheFolderBounded) {
  const LogFileLimits limits{.max_bytes = 2048, .rotated_files = 2};
  start(limits);
  auto log = logger("morvik_test::log_file");
  const std::string filler(60, 'x');
  for (int i = 0; i < 400; ++i) log->info("줄 {:04} {}", i, filler);
  log->flush();

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    const std::u8string name = entry.path().filename().u8string();
    names.insert(std::string(name.begin(), name.end()));
    EXPECT_LE(entry.file_size(), limits.max_bytes) << entry.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"morvik.log", "morvik.1.log", "morvik.2.log"}));
  // The newest line is in the current file; the oldest ones were dropped with the oldest file.
  EXPECT_NE(test::read_text(folder_ / u8"morvik.log").find("줄 0399"), std::string::npos);
  for (const std::string& name : names) {
    EXPECT_EQ(test::read_text(folder_ / utf8_path(name)).find("줄 0000"), std::string::npos)
        << name;
  }
}

TEST_F(LogFileTest, AFolderThatCannotBeMadeIsASentence) {
  fs::create_directories(root_);
  std::ofstream(root_ / u8"file") << "not a folder";
  folder_ = root_ / u8"file" / u8"logs";
  auto sink = add_log_file(folder_);
  ASSERT_FALSE(sink.has_value());
  EXPECT_NE(sink.error().find("로그 폴더를 만들지 못함"), std::string::npos) << sink.error();
}

}  // namespace
}  // namespace morvik
