#include "app/shell/lib/frontend.h"

#include <brotli/decode.h>

#include <memory>

#include "base/log.h"

namespace morvik::shell {

std::expected<std::string, std::string> brotli_decompress(std::span<const uint8_t> stream,
                                                          size_t max_bytes) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("Brotli 해제기를 만들 수 없음");
  std::string out;
  size_t available_in = stream.size();
  const uint8_t* next_in = stream.data();
  uint8_t buffer[16384];
  while (true) {
    size_t available_out = sizeof(buffer);
    uint8_t* next_out = buffer;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    const size_t produced = sizeof(buffer) - available_out;
    if (out.size() + produced > max_bytes) return std::unexpected("Brotli 스트림이 너무 큼");
    out.append(reinterpret_cast<const char*>(buffer), produced);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::unexpected("Brotli 스트림 뒤에 남는 바이트가 있음");
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return std::unexpected("Brotli 스트림이 중간에 끊김");
    if (result == BROTLI_DECODER_RESULT_ERROR)
      return std::unexpected(std::string("Brotli 스트림 손상: ") +
                             BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::string mime_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::optional<platform::SchemeFile> serve_frontend_file(const FrontendTable& table,
                                                        std::string_view path) {
  for (const FrontendFile& file : table.files) {
    if (file.path != path) continue;
    auto body = brotli_decompress(file.brotli);
    if (!body) {
      logger("morvik_shell")->error("내장 화면 파일 {} 해제 실패: {}", path, body.error());
      return std::nullopt;
    }
    return platform::SchemeFile{.mime_type = mime_type_for(path), .body = std::move(*body)};
  }
  return std::nullopt;
}

}  // namespace morvik::shell
