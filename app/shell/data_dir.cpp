#include "app/shell/data_dir.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/app_data_dir.h"

namespace morvik::shell {

std::expected<std::filesystem::path, ShellError> ensure_app_data_dir(const ShellEnv& env) {
  std::filesystem::path dir;
  if (env.data_dir_override) {
    dir = *env.data_dir_override;
  } else {
    auto resolved = platform::app_data_dir(env.app_identifier);
    if (!resolved) return std::unexpected(ShellError::init(resolved.error()));
    dir = std::move(*resolved);
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        ShellError::init(fmt::format("데이터 폴더를 만들지 못함: {}", ec.message())));
  return dir;
}

std::filesystem::path database_path(const std::filesystem::path& dir) {
  return dir / u8"morvik.db";
}

}  // namespace morvik::shell
