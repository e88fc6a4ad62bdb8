// File reads and replacement with POSIX calls: open/read/write, fsync of the file and of its
// folder, rename(2) for the atomic swap.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_io.h"

namespace morvik::platform {

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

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

}  // namespace

std::expected<std::optional<std::string>, std::string> read_file(
    const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(errno_text(errno));
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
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
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  // Exactly 0600, whatever the umask.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(errno_text(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  if (const int error = fd.close_now(); error != 0) return std::unexpected(errno_text(error));
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
  // The rename itself becomes durable once the folder's entry is on disk. The new content is in
  // place already, so a folder that cannot be flushed is not a failure of the replacement.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

}  // namespace morvik::platform
