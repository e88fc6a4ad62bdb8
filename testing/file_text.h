#pragma once
// The whole content of a file, for tests and benchmarks that read what a program wrote; the
// empty text when the file cannot be opened.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace morvik::test {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace morvik::test
