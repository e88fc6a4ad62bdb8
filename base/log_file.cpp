#include "base/log_file.h"

#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <chrono>
#include <system_error>

#include "base/log.h"

namespace morvik {

std::expected<spdlog::sink_ptr, std::string> add_log_file(const std::filesystem::path& folder,
                                                          LogFileLimits limits) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("로그 폴더를 만들지 못함: {}", ec.message()));
  auto name = log_file_name(folder / u8"morvik.log");
  if (!name) return std::unexpected(name.error());
  spdlog::sink_ptr sink;
  try {
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(*name, limits.max_bytes,
                                                                  limits.rotated_files);
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(fmt::format("로그 파일을 열지 못함: {}", e.what()));
  }
  add_log_sink(sink);
  // Every logger, present and future, is flushed each second, so the file is never far behind.
  spdlog::flush_every(std::chrono::seconds(1));
  return sink;
}

}  // namespace morvik
