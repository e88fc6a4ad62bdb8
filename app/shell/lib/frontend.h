#pragma once
// The front end built into the program: each of the UI's files as one Brotli stream, compressed
// when the program is built, looked up by its path and decompressed when the window asks for it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace morvik::shell {

struct FrontendFile {
  std::string_view path;            // "/index.html"
  std::span<const uint8_t> brotli;  // the compressed stream
};

struct FrontendTable {
  std::vector<FrontendFile> files;
};

// The four UI files as the build embedded them.
const FrontendTable& embedded_frontend();

// The plain bytes of one Brotli stream; fails for a stream that is corrupt, truncated, followed by
// other bytes, or that would grow beyond `max_bytes`.
std::expected<std::string, std::string> brotli_decompress(std::span<const uint8_t> stream,
                                                          size_t max_bytes = 16 * 1024 * 1024);

// The MIME type a file is served with, by its extension.
std::string mime_type_for(std::string_view path);

// The file at exactly `path`, decompressed; nothing for a path the table does not hold (or a
// stream that does not decompress).
std::optional<platform::SchemeFile> serve_frontend_file(const FrontendTable& table,
                                                        std::string_view path);

}  // namespace morvik::shell
