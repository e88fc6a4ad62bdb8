// The single instance on Linux: flock on the data folder itself, through a descriptor of the
// folder, so that no file in it can be removed or replaced to take the lock away while its holder
// lives (a lock on a lock file is only as good as the file's name: once the name leads to a new
// file, the next start locks that one and runs beside the holder). The flock belongs to the
// folder, not to its path: a folder moved away and another put in its place (a restored backup, a
// sync tool) would let the next start lock the new one. So the holder also binds an abstract Unix
// socket whose name is made of the user's id and the folder's canonical path (links resolved, so
// a link to the folder is the same path); such a name lives in no folder, is bound by one socket
// at a time and goes with its holder's process. A start takes both or neither. The holder goes on
// with the folder it opened, moved or not; the folder now at its path is used from the next start
// after it has ended. "instance.lock" beside it holds
// the holder's process id, for the sentences of a later start, and a Unix socket "instance.sock"
// answers a later start: it sends "show\n" and reads "shown\n" or "ending\n". The socket answers
// only peers of the same user; every descriptor is close-on-exec.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/log.h"
#include "platform/single_instance.h"

namespace morvik::platform {

namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownAnswer = "shown\n";
constexpr std::string_view kEndingAnswer = "ending\n";

// "<what>: <path> (<the system's text>)".
std::string failure(const char* what, const std::filesystem::path& path, int error) {
  return std::string(what) + ": " + path.string() + " (" + std::strerror(error) + ")";
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The abstract socket name of the folder's path: "morvik-instance/{uid}/{sha256 of the path}".
sockaddr_un path_lock_address(const std::filesystem::path& canonical, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name =
      "morvik-instance/" + std::to_string(::getuid()) + "/" + hex_lower(sha256(canonical.string()));
  // The leading NUL byte makes the name abstract.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// Binds the path's abstract name: its descriptor, -1 while another socket holds the name, or the
// system's error number (negated, below -1) when it cannot be bound at all.
int bind_path_lock(const std::filesystem::path& canonical) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1 - errno;
  socklen_t length = 0;
  const sockaddr_un address = path_lock_address(canonical, length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
  const int error = errno;
  ::close(fd);
  return error == EADDRINUSE ? -1 : -1 - error;
}

class LinuxInstanceLock final : public InstanceLock {
 public:
  LinuxInstanceLock(int folder_fd, int path_fd, int pid_fd, int listen_fd)
      : folder_fd_(folder_fd), path_fd_(path_fd), pid_fd_(pid_fd), listen_fd_(listen_fd) {}
  // The listener thread is detached and ends with the process; the claim is never dropped
  // before that in the program (tests drop it, and the thread then stops at its next accept).
  ~LinuxInstanceLock() override {
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(pid_fd_);
    ::close(path_fd_);
    ::close(folder_fd_);
  }

 private:
  int folder_fd_;
  int path_fd_;
  int pid_fd_;
  int listen_fd_;
};

void serve(int listen_fd, std::function<ShowAnswer()> on_show) {
  while (true) {
    const int peer = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    const bool same_user =
        ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    timeval timeout{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char buffer[16] = {};
    const ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
    if (same_user && n == static_cast<ssize_t>(kShowRequest.size()) &&
        std::string_view(buffer, static_cast<size_t>(n)) == kShowRequest) {
      const std::string_view answer =
          on_show() == ShowAnswer::Ending ? kEndingAnswer : kShownAnswer;
      ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(peer);
  }
  ::close(listen_fd);
}

int listen_at(const std::filesystem::path& path) {
  const auto address = socket_address(path);
  if (!address) return -1;
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the first copy once for its window: its answer, or nothing when it could not be told.
std::optional<ShowAnswer> ask_first_copy(const std::filesystem::path& path) {
  const auto address = socket_address(path);
  if (!address) return std::nullopt;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<ShowAnswer> answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0 &&
      ::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(kShowRequest.size())) {
    timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char buffer[16] = {};
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    const std::string_view text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    if (text == kShownAnswer) answer = ShowAnswer::Shown;
    if (text == kEndingAnswer) answer = ShowAnswer::Ending;
  }
  ::close(fd);
  return answer;
}

// What the holder wrote into "instance.lock"; empty when there is nothing to read. Whatever stands
// at the name (a link, a folder, a pipe) is neither followed nor waited for.
std::string holder_note_at(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat info {};
  char buffer[64] = {};
  const ssize_t n = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
                        ? ::pread(fd, buffer, sizeof(buffer), 0)
                        : -1;
  ::close(fd);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// The holder's note in the lock file, for a later start. Best effort.
void write_own_note(int fd) {
  const std::string text = instance_note(static_cast<unsigned long>(::getpid()));
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

class LinuxInstanceSeat final : public InstanceSeat {
 public:
  LinuxInstanceSeat(int folder_fd, std::filesystem::path dir, std::filesystem::path canonical,
                    std::function<ShowAnswer()> on_show)
      : folder_fd_(folder_fd),
        canonical_(std::move(canonical)),
        pid_path_(dir / std::filesystem::path(u8"instance.lock")),
        socket_path_(dir / std::filesystem::path(u8"instance.sock")),
        on_show_(std::move(on_show)) {}
  ~LinuxInstanceSeat() override {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }

  std::expected<std::unique_ptr<InstanceLock>, std::string> try_lock() override {
    if (::flock(folder_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK || errno == EINTR) return nullptr;
      return std::unexpected(failure("실행 잠금 파일을 잠글 수 없음", pid_path_, errno));
    }
    // The folder's path as well: another folder put at it is not a free seat.
    const int path_fd = bind_path_lock(canonical_);
    if (path_fd < 0) {
      ::flock(folder_fd_, LOCK_UN);
      if (path_fd == -1) return nullptr;
      return std::unexpected(failure("실행 잠금을 잡을 수 없음", canonical_, -1 - path_fd));
    }
    // Never through a link, and a regular file only: another program must not have the process
    // id written into a file of its choice.
    const int pid_fd =
        ::open(pid_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat info {};
    if (pid_fd < 0 || ::fstat(pid_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      const int error = pid_fd < 0 ? errno : EINVAL;
      if (pid_fd >= 0) ::close(pid_fd);
      ::close(path_fd);
      ::flock(folder_fd_, LOCK_UN);
      return std::unexpected(failure("실행 잠금 파일을 열 수 없음", pid_path_, error));
    }
    write_own_note(pid_fd);
    const int listen_fd = listen_at(socket_path_);
    if (listen_fd < 0) {
      logger("morvik_platform::instance")
          ->warn("두 번째 실행 요청을 받을 소켓을 열지 못함: {}", socket_path_.string());
    } else {
      std::thread(serve, listen_fd, std::move(on_show_)).detach();
    }
    const int folder_fd = std::exchange(folder_fd_, -1);
    return std::make_unique<LinuxInstanceLock>(folder_fd, path_fd, pid_fd, listen_fd);
  }

  std::optional<ShowAnswer> ask_holder() override { return ask_first_copy(socket_path_); }

  std::string holder_note() override { return holder_note_at(pid_path_); }

  std::string end_copy_advice(unsigned long pid) override {
    return pid != 0 ? "그 Morvik이 멈춘 것이면 그 프로세스를 끝낸 뒤(예: kill " +
                          std::to_string(pid) + ") Morvik을 다시 시작하세요"
                    : "그 Morvik이 멈춘 것이면 그 프로세스를 끝낸 뒤 Morvik을 다시 시작하세요";
  }

  std::string_view unreachable_places() override {
    return "이 데이터 폴더를 함께 쓰는 다른 컴퓨터";
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

  void pause(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }

 private:
  int folder_fd_;
  std::filesystem::path canonical_;
  std::filesystem::path pid_path_;
  std::filesystem::path socket_path_;
  std::function<ShowAnswer()> on_show_;
};

}  // namespace

std::expected<InstanceClaim, std::string> claim_single_instance(
    const std::filesystem::path& dir, std::function<ShowAnswer()> on_show,
    std::chrono::milliseconds ending_wait) {
  const std::filesystem::path lock_path = dir / std::filesystem::path(u8"instance.lock");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected("실행 잠금 파일의 폴더를 만들 수 없음: " + lock_path.string() + " (" +
                           ec.message() + ")");
  const int folder_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0)
    return std::unexpected(failure("실행 잠금 파일의 폴더를 열 수 없음", dir, errno));
  const std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
  if (ec) {
    ::close(folder_fd);
    return std::unexpected("실행 잠금 파일의 폴더를 열 수 없음: " + dir.string() + " (" +
                           ec.message() + ")");
  }
  LinuxInstanceSeat seat(folder_fd, dir, canonical, std::move(on_show));
  return claim_with(seat, {.ending = ending_wait});
}

}  // namespace morvik::platform
