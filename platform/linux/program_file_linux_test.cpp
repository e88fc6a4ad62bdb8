#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "platform/program_file.h"
#include "testing/file_text.h"

namespace morvik::platform {
namespace {

using morvik::test::read_text;

class ProgramFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("morvik-program-" + random_hex(6));
    std::filesystem::create_directories(dir_);
    program_ = dir_ / "morvik";
    std::ofstream(program_) << "old program";
    ::chmod(program_.c_str(), 0751);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  size_t files_in_dir() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_),
                                             std::filesystem::directory_iterator()));
  }

  std::filesystem::path dir_;
  std::filesystem::path program_;
};

TEST_F(ProgramFileTest, StagedFileIsPrivateUntilInstalledWithTheProgramsMode) {
  auto program = make_program_file(program_);
  auto staged = program->stage();
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE((*staged)->write(as_bytes("new ")));
  ASSERT_TRUE((*staged)->write(as_bytes("program")));
  std::filesystem::path staged_path;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path() != program_) staged_path = e.path();
  struct stat st {};
  ASSERT_EQ(::stat(staged_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = (*staged)->read_back();
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "new program");
  EXPECT_EQ(read_text(program_), "old program");
  ASSERT_TRUE((*staged)->install());
  EXPECT_EQ(read_text(program_), "new program");
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  staged->reset();
  EXPECT_EQ(files_in_dir(), 1u);
}

TEST_F(ProgramFileTest, DroppedStagedFileLeavesNothing) {
  auto program = make_program_file(program_);
  {
    auto staged = program->stage();
    ASSERT_TRUE(staged);
    ASSERT_TRUE((*staged)->write(as_bytes("half a download")));
  }
  EXPECT_EQ(files_in_dir(), 1u);
  EXPECT_EQ(read_text(program_), "old program");
}

// The restarted program sees no descriptor of the process that restarted it, the single-instance
// lock's included, even one opened without close-on-exec.
TEST_F(ProgramFileTest, RestartExecsTheProgramWithoutInheritedDescriptors) {
  const auto listing = dir_ / "fds.txt";
  {
    std::ofstream script(program_);
    script << "#!/bin/sh\nls /proc/self/fd > \"" << listing.string() << "\"\necho \"$@\" >> \""
           << listing.string() << "\"\n";
  }
  ::chmod(program_.c_str(), 0700);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    if (leaked < 0) ::_exit(3);
    make_program_file(program_)->restart({"--hidden", "two words"});
    ::_exit(4);  // restart returned: it failed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::istringstream lines(read_text(listing));
  std::vector<std::string> fds;
  std::string line, args;
  while (std::getline(lines, line)) {
    if (line.find_first_not_of("0123456789") == std::string::npos) {
      fds.push_back(line);
    } else {
      args = line;
    }
  }
  // 0, 1, 2 and the descriptor `ls` opens on /proc/self/fd itself.
  EXPECT_LE(fds.size(), 4u) << read_text(listing);
  EXPECT_EQ(args, "--hidden two words");
}

}  // namespace
}  // namespace morvik::platform
