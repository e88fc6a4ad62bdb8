#pragma once
// What a test plants where the program expects a regular file in its data folder: a FIFO (a read
// of it waits for a writer), a link to a device, a folder; and the wait for a read that such a
// thing might hold.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

namespace morvik::shell::test {

// One thing to plant at a path, named for SCOPED_TRACE.
struct Planted {
  std::string what;
  std::function<void(const std::filesystem::path&)> plant;
};

inline Planted planted_fifo() {
  return {"a FIFO",
          [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }};
}

inline Planted planted_link(const std::filesystem::path& target) {
  return {"a link to " + target.string(),
          [target](const std::filesystem::path& p) { std::filesystem::create_symlink(target, p); }};
}

inline Planted planted_folder() {
  return {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }};
}

// The result of `work` once it ends; nothing when it still waits after a generous bound, in which
// case the other end of the FIFO at `fifo` is opened to let it go before the wait ends.
template <class T>
std::optional<T> unless_held(std::future<T>& work, const std::filesystem::path& fifo) {
  if (work.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    work.wait();
    return std::nullopt;
  }
  return work.get();
}

}  // namespace morvik::shell::test
