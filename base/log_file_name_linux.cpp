// spdlog opens its files by their UTF-8 names here: the path's own form.
#include "base/log_file.h"

namespace morvik {

std::expected<std::string, std::string> log_file_name(const std::filesystem::path& file) {
  return file.string();
}

}  // namespace morvik
