// The program file on Linux: staged with O_EXCL and mode 0600 beside the target, renamed over it,
// the folder synced, and the restart an execv after every descriptor is marked close-on-exec.

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/crypto.h"
#include "platform/program_file.h"
#include "platform/update/self_update.h"

namespace morvik::platform {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class LinuxStagedFile final : public StagedFile {
 public:
  LinuxStagedFile(int fd, std::filesystem::path staged, std::filesystem::path target)
      : fd_(fd), staged_(std::move(staged)), target_(std::move(target)) {}
  ~LinuxStagedFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!installed_) ::unlink(staged_.c_str());
  }

  std::expected<void, std::string> write(std::span<const uint8_t> bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text("패키지 파일 쓰기 실패"));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  std::expected<std::vector<uint8_t>, std::string> read_back() override {
    if (::fsync(fd_) != 0) return std::unexpected(errno_text("패키지 파일 동기화 실패"));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(errno_text("패키지 파일 조회 실패"));
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(errno_text("패키지 파일 읽기 실패"));
      done += static_cast<size_t>(n);
    }
    return bytes;
  }

  std::expected<void, std::string> install() override {
    struct stat target {};
    const mode_t mode = ::stat(target_.c_str(), &target) == 0 ? (target.st_mode & 0777) : 0700;
    if (::fchmod(fd_, mode) != 0) return std::unexpected(errno_text("패키지 파일 권한 설정 실패"));
    if (::fsync(fd_) != 0) return std::unexpected(errno_text("패키지 파일 동기화 실패"));
    if (::rename(staged_.c_str(), target_.c_str()) != 0)
      return std::unexpected(errno_text("프로그램 파일 교체 실패"));
    installed_ = true;
    const int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }

 private:
  int fd_;
  std::filesystem::path staged_;
  std::filesystem::path target_;
  bool installed_ = false;
};

class LinuxProgramFile final : public ProgramFile {
 public:
  explicit LinuxProgramFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const override { return path_; }

  std::expected<std::unique_ptr<StagedFile>, std::string> stage() override {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::filesystem::path staged = path_.parent_path();
      staged /= std::u8string(u8".") +
                std::u8string(reinterpret_cast<const char8_t*>(path_.filename().c_str())) +
                std::u8string(u8".update-");
      staged += std::filesystem::path(
          std::u8string(reinterpret_cast<const char8_t*>(random_hex(8).c_str())));
      const int fd =
          ::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) return std::make_unique<LinuxStagedFile>(fd, staged, path_);
      if (errno != EEXIST) return std::unexpected(errno_text("패키지 파일 생성 실패"));
    }
    return std::unexpected("패키지 파일 생성 실패: 이름이 모두 쓰이고 있음");
  }

  std::string restart(const std::vector<std::string>& args) override {
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    std::vector<char*> argv;
    std::string program = path_.string();
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return errno_text("프로그램 재시작 실패");
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::string update_target_name() { return "linux"; }

std::string update_arch_name() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

std::shared_ptr<ProgramFile> make_program_file(std::filesystem::path path) {
  return std::make_shared<LinuxProgramFile>(std::move(path));
}

std::expected<std::filesystem::path, std::string> running_program_path() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size())
    return std::unexpected(errno_text("실행 파일 경로를 알 수 없음"));
  buffer.resize(static_cast<size_t>(n));
  return std::filesystem::path(std::u8string(buffer.begin(), buffer.end()));
}

}  // namespace morvik::platform
