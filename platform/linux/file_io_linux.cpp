// File reads and replacement with POSIX calls: open/fstat/read/write, fsync of the file and of
// its folder, rename(2) for the atomic swap.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_io.h"
#include "platform/linux/system_error_text.h"

namespace morvik::platform {

namespace {

// Closes the descriptor when it goes out of scope (error paths).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; the close's own error, if any.
  int close_now() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::string not_a_regular_file() { return "일반 파일이 아님(폴더, FIFO, 장치 등)"; }

std::string too_large(size_t max_bytes) {
  return fmt::format("파일이 너무 큼(최대 {}바이트)", max_bytes);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path,
                                                                 size_t max_bytes) {
  // O_NONBLOCK: a FIFO put in the file's place opens at once instead of waiting for a writer, and
  // is then refused below. On a regular file it changes nothing.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(system_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file());
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) return std::unexpected(too_large(max_bytes));
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return std::unexpected(too_large(max_bytes));
    out.append(buffer, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> replace_file(const std::filesystem::path& temp,
                                              const std::filesystem::path& target,
                                              std::string_view bytes) {
  // What stands at the temporary name is removed, not opened: a link planted there is unlinked
  // itself and its target never touched. O_EXCL then creates a file of our own or fails (a name
  // taken again meanwhile), and never follows a link.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(system_error_text(errno));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(system_error_text(errno));
  // Exactly 0600, whatever the umask.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(system_error_text(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(system_error_text(errno));
  if (const int error = fd.close_now(); error != 0)
    return std::unexpected(system_error_text(error));
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(system_error_text(errno));
  // The rename itself becomes durable once the folder's entry is on disk. The new content is in
  // place already, so a folder that cannot be flushed is not a failure of the replacement.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

}  // namespace morvik::platform
