// The single instance on Linux: flock on the data folder itself, through a descriptor of the
// folder, so that no file in it can be removed or replaced to take the lock away while its holder
// lives (a lock on a lock file is only as good as the file's name: once the name leads to a new
// file, the next start locks that one and runs beside the holder). The flock belongs to the
// folder, not to its path: a folder moved away and another put in its place (a restored backup, a
// sync tool) would let the next start lock the new one. So the holder also locks a file named by
// the folder's canonical path (links resolved, so a link to the folder is the same path) in a
// folder that only this user can write: the user's runtime folder ($XDG_RUNTIME_DIR, made by the
// login manager with mode 0700), or where that is not set, or not this user's alone, a folder
// "morvik-instance" of this user's own in the cache folder ($XDG_CACHE_HOME, else ~/.cache); the
// log says which. No other user can make, replace or lock a file there, so no other user can
// stop the start. A start takes both locks or neither; the flock of a data folder that other users
// may read could be taken by a process of another user, and one that /proc/locks shows held by
// another user's process is passed over (with a warning): the lock of the path then decides alone.
// The holder goes on with the folder it opened, moved or not; the folder now at its path is used
// from the next start after it has ended. "instance.lock" beside it holds the holder's process
// id, for the sentences of a later start, and a Unix socket "instance.sock" answers a later
// start: it sends "show\n" and reads "shown\n" or "ending\n". Each side answers and believes only a
// peer of the same user; every descriptor is close-on-exec.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Why `path` is not a folder of this user's alone (a folder, not a link, owned by this user, and
// no access for anybody else), or nothing when it is.
std::optional<std::string> not_this_users_alone(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "폴더가 아님";
  if (info.st_uid != ::getuid()) return "다른 사용자의 폴더";
  if ((info.st_mode & 077) != 0) return "다른 사용자에게도 열린 폴더";
  return std::nullopt;
}

// The folder of this user's own where the lock of a data folder's path is made, and the
// sentence of the log that says which one it is.
struct PrivateFolder {
  std::filesystem::path path;
  std::string said;
};

// The home folder: $HOME, else the user database's.
std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return std::nullopt;
}

std::expected<PrivateFolder, std::string> private_folder() {
  std::string runtime_refused;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] != '\0') {
    const std::filesystem::path path(runtime);
    const auto problem = runtime[0] == '/' ? not_this_users_alone(path)
                                           : std::optional<std::string>("절대 경로가 아님");
    if (!problem)
      return PrivateFolder{path, "실행 잠금 위치: " + path.string() + " (XDG_RUNTIME_DIR)"};
    runtime_refused = "XDG_RUNTIME_DIR(" + path.string() + ")는 " + *problem + "이어서 쓰지 않음";
  }
  // The cache folder, as the runtime folder's stand-in where the login manager made none.
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    cache = xdg;
  } else if (auto home = home_folder()) {
    cache = *home / std::filesystem::path(u8".cache");
  } else {
    return std::unexpected(std::string(
        "실행 잠금을 둘 이 사용자만의 폴더를 찾을 수 없음(XDG_RUNTIME_DIR, XDG_CACHE_HOME, HOME이 "
        "모두 없음)"));
  }
  const std::filesystem::path path = cache / std::filesystem::path(u8"morvik-instance");
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(failure("실행 잠금 폴더를 만들 수 없음", path, errno));
  // Nobody else may write where the folder is either, or it could be put aside and replaced.
  struct stat parent {};
  if (::stat(cache.c_str(), &parent) != 0 || parent.st_uid != ::getuid() ||
      (parent.st_mode & 022) != 0)
    return std::unexpected("실행 잠금 폴더를 둘 수 없음: " + cache.string() +
                           " (이 사용자만 쓸 수 있는 폴더가 아님)");
  if (auto problem = not_this_users_alone(path))
    return std::unexpected("실행 잠금 폴더를 쓸 수 없음: " + path.string() + " (" + *problem + ")");
  std::string said = "실행 잠금 위치: " + path.string() + " (XDG_RUNTIME_DIR이 ";
  said += runtime_refused.empty() ? "없어 캐시 폴더를 씀)" : "쓸 수 없어 캐시 폴더를 씀)";
  if (!runtime_refused.empty()) said += " — " + runtime_refused;
  return PrivateFolder{path, said};
}

// The file of the folder's path in the private folder: "morvik-{sha256 of the path}.lock".
std::filesystem::path path_lock_file(const std::filesystem::path& private_dir,
                                     const std::filesystem::path& canonical) {
  return private_dir /
         std::filesystem::path("morvik-" + hex_lower(sha256(canonical.string())) + ".lock");
}

// Locks the path's file: its descriptor, -1 while another copy holds it, or the system's error
// number (negated, below -1) when it cannot be used at all. Never through a link, and only a
// regular file of this user's.
int lock_path_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1 - errno;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
    ::close(fd);
    return -1 - EINVAL;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  const int error = errno;
  ::close(fd);
  return error == EWOULDBLOCK || error == EINTR ? -1 : -1 - error;
}

// The process that holds the flock of the folder open at `fd`, when /proc/locks shows it and it
// is another user's; 0 otherwise (this user's, none, or not known).
unsigned long folder_lock_of_another_user(int fd) {
  struct stat folder {};
  if (::fstat(fd, &folder) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    int pid = 0;
    unsigned int major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's line has "->" first.
    if (std::sscanf(line.c_str(), "%*d: FLOCK %*s %*s %d %x:%x:%lu", &pid, &major_number,
                    &minor_number, &inode) != 4)
      continue;
    if (inode != folder.st_ino || major_number != major(folder.st_dev) ||
        minor_number != minor(folder.st_dev) || pid <= 0)
      continue;
    struct stat process {};
    const std::string proc = "/proc/" + std::to_string(pid);
    if (::stat(proc.c_str(), &process) != 0) return 0;
    return process.st_uid != ::getuid() ? static_cast<unsigned long>(pid) : 0;
  }
  return 0;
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
  // Only a copy of this user is asked: a socket another user put at the name is no answer.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid() &&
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
                    std::filesystem::path path_lock, std::function<ShowAnswer()> on_show)
      : folder_fd_(folder_fd),
        dir_(dir),
        canonical_(std::move(canonical)),
        path_lock_(std::move(path_lock)),
        pid_path_(dir / std::filesystem::path(u8"instance.lock")),
        socket_path_(dir / std::filesystem::path(u8"instance.sock")),
        on_show_(std::move(on_show)) {}
  ~LinuxInstanceSeat() override {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }

  std::expected<std::unique_ptr<InstanceLock>, std::string> try_lock() override {
    bool folder_locked = true;
    if (::flock(folder_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return std::unexpected(failure("실행 잠금 파일을 잠글 수 없음", pid_path_, errno));
      // A process of another user holds it: no copy of this user, and not one to wait for.
      const unsigned long other = folder_lock_of_another_user(folder_fd_);
      if (other == 0) return nullptr;
      if (!warned_other_user_) {
        logger("morvik_platform::instance")
            ->warn(
                "다른 사용자의 프로세스({})가 데이터 폴더의 잠금을 쥐고 있어 이 사용자의 실행 "
                "잠금만으로 판단함: {}",
                other, dir_.string());
        warned_other_user_ = true;
      }
      folder_locked = false;
    }
    // The folder's path as well: another folder put at it is not a free seat.
    const int path_fd = lock_path_file(path_lock_);
    if (path_fd < 0) {
      if (folder_locked) ::flock(folder_fd_, LOCK_UN);
      if (path_fd == -1) return nullptr;
      return std::unexpected(failure("실행 잠금을 잡을 수 없음", path_lock_, -1 - path_fd));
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
      if (folder_locked) ::flock(folder_fd_, LOCK_UN);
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
  std::filesystem::path dir_;
  std::filesystem::path canonical_;
  std::filesystem::path path_lock_;
  bool warned_other_user_ = false;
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
  auto private_dir = private_folder();
  if (!private_dir) {
    ::close(folder_fd);
    return std::unexpected(private_dir.error());
  }
  logger("morvik_platform::instance")->info("{}", private_dir->said);
  LinuxInstanceSeat seat(folder_fd, dir, canonical, path_lock_file(private_dir->path, canonical),
                         std::move(on_show));
  return claim_with(seat, {.ending = ending_wait});
}

}  // namespace morvik::platform
