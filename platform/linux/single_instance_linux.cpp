// The single instance on Linux: flock on "instance.lock" and a Unix socket "instance.sock" in the
// data folder. The socket answers only peers of the same user; both descriptors are close-on-exec.
// A later start sends "show\n" and reads the first copy's answer, "shown\n" or "ending\n".

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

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

class LinuxInstanceLock final : public InstanceLock {
 public:
  LinuxInstanceLock(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  // The listener thread is detached and ends with the process; the claim is never dropped
  // before that in the program (tests drop it, and the thread then stops at its next accept).
  ~LinuxInstanceLock() override {
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(lock_fd_);
  }

 private:
  int lock_fd_;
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

// Asks the first copy for its window; its answer, or nothing when it could not be told.
std::optional<ShowAnswer> tell_first_copy(const std::filesystem::path& path) {
  const auto address = socket_address(path);
  if (!address) return std::nullopt;
  // The first copy may still be starting and not listen yet.
  for (int attempt = 0; attempt < 30; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      const bool sent = ::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(kShowRequest.size());
      timeval timeout{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      char buffer[16] = {};
      const ssize_t n = sent ? ::recv(fd, buffer, sizeof(buffer), 0) : -1;
      ::close(fd);
      if (!sent) return std::nullopt;
      if (n > 0 && std::string_view(buffer, static_cast<size_t>(n)) == kEndingAnswer)
        return ShowAnswer::Ending;
      return ShowAnswer::Shown;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// True when the open lock file is still the file at `path` (no link, not replaced meanwhile).
bool still_the_file_at(int fd, const std::filesystem::path& path) {
  struct stat open_file {};
  struct stat at_path {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &at_path) == 0 &&
         open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

// The process id the holder of the lock wrote into it; 0 when there is none.
unsigned long holder_pid(int fd) {
  char buffer[24] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
  if (n <= 0) return 0;
  unsigned long pid = 0;
  for (ssize_t i = 0; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i)
    pid = pid * 10 + static_cast<unsigned long>(buffer[i] - '0');
  return pid;
}

// The holder's process id in the lock file, for the sentence of a later start. Best effort.
void write_own_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

// Waits for the lock of a first copy that said it is ending, at most `bound`: true once locked;
// false with errno 0 when the bound passed, else with the error.
bool lock_within(int fd, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = 0;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace

std::expected<InstanceClaim, std::string> claim_single_instance(
    const std::filesystem::path& dir, std::function<ShowAnswer()> on_show,
    std::chrono::milliseconds ending_wait) {
  const std::filesystem::path lock_path = dir / std::filesystem::path(u8"instance.lock");
  const std::filesystem::path socket_path = dir / std::filesystem::path(u8"instance.sock");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected("실행 잠금 파일의 폴더를 만들 수 없음: " + lock_path.string() + " (" +
                           ec.message() + ")");

  // Never through a link: another program must not have the lock taken on a file of its choice.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(failure("실행 잠금 파일을 열 수 없음", lock_path, errno));
  bool waited = false;
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (const int error = errno; error != EWOULDBLOCK) {
      ::close(lock_fd);
      return std::unexpected(failure("실행 잠금 파일을 잠글 수 없음", lock_path, error));
    }
    const auto answer = tell_first_copy(socket_path);
    if (answer != ShowAnswer::Ending) {
      ::close(lock_fd);
      return InstanceClaim{.lock = nullptr, .first_copy_told = answer.has_value()};
    }
    const unsigned long first_pid = holder_pid(lock_fd);
    logger("morvik_platform::instance")->info("먼저 실행된 Morvik이 끝나기를 기다림");
    if (!lock_within(lock_fd, ending_wait)) {
      const int error = errno;
      ::close(lock_fd);
      if (error != 0)
        return std::unexpected(failure("실행 잠금 파일을 잠글 수 없음", lock_path, error));
      const std::string advice =
          first_pid != 0 ? "그 Morvik이 멈춘 것이면 그 프로세스를 끝낸 뒤(예: kill " +
                               std::to_string(first_pid) + ") Morvik을 다시 시작하세요"
                         : "그 Morvik이 멈춘 것이면 그 프로세스를 끝낸 뒤 Morvik을 다시 시작하세요";
      return std::unexpected(ending_copy_stuck_text(first_pid, ending_wait, advice));
    }
    waited = true;
  }
  // A lock on a file that is no longer the lock file (removed and made anew meanwhile) would let
  // a copy that locks the new one run beside this one.
  if (!still_the_file_at(lock_fd, lock_path)) {
    ::close(lock_fd);
    return std::unexpected("실행 잠금 파일이 잠그는 사이 다른 파일로 바뀜: " + lock_path.string() +
                           " — 실행 중인 Morvik을 모두 끝낸 뒤 다시 시작하세요");
  }
  write_own_pid(lock_fd);

  const int listen_fd = listen_at(socket_path);
  if (listen_fd < 0) {
    logger("morvik_platform::instance")
        ->warn("두 번째 실행 요청을 받을 소켓을 열지 못함: {}", socket_path.string());
  } else {
    std::thread(serve, listen_fd, std::move(on_show)).detach();
  }
  return InstanceClaim{.lock = std::make_unique<LinuxInstanceLock>(lock_fd, listen_fd),
                       .waited_for_earlier_copy = waited};
}

}  // namespace morvik::platform
