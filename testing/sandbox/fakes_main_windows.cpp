// morvik-fakes for Windows: the sandbox's outside world as one process, as fakes_main_posix.cpp
// starts it, for the Windows program's end-to-end test under wine. Starts the fake exchange, the
// fake signal server, the fake maker site and the control server on 127.0.0.1, prints their
// addresses and keys as one JSON line on standard output (and, with --out FILE, writes the same
// document to FILE, replaced atomically), then serves until its standard input ends.
#include <fmt/format.h>
#include <process.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "testing/sandbox/sandbox_services.h"

namespace {

bool write_atomically(const std::string& path, const std::string& text) {
  const std::filesystem::path target(std::u8string(path.begin(), path.end()));
  std::filesystem::path tmp = target;
  tmp += u8".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << text << '\n')) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else {
      fmt::print(stderr, "usage: {} [--out FILE]\n", argv[0]);
      return 2;
    }
  }
  try {
    morvik::test::sandbox::SandboxServices services;
    auto description = services.describe();
    description["pid"] = static_cast<long>(_getpid());
    const std::string text = description.dump();
    if (!out_path.empty() && !write_atomically(out_path, text)) {
      fmt::print(stderr, "morvik-fakes: cannot write {}\n", out_path);
      return 1;
    }
    fmt::print("{}\n", text);
    std::fflush(stdout);
    // The test holds the other end of standard input; its end is the order to stop.
    while (std::getchar() != EOF) {
    }
    fmt::print(stderr, "morvik-fakes: stopping at the end of standard input\n");
  } catch (const std::exception& e) {
    fmt::print(stderr, "morvik-fakes: {}\n", e.what());
    return 1;
  }
  return 0;
}
