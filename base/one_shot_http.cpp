#include "base/one_shot_http.h"

#include <fmt/format.h>

namespace morvik {

std::string OneShotHttpError::text() const {
  switch (kind) {
    case Kind::ClientInit:
      return fmt::format("HTTP 클라이언트 초기화 실패: {}", detail);
    case Kind::Send:
      return fmt::format("전송 실패: {}", detail);
    case Kind::Status:
      return fmt::format("서버 응답 HTTP {}", status);
  }
  return "전송 실패";
}

std::expected<HttpResponse, OneShotHttpError> send_one_shot(const HttpClientOptions& options,
                                                            const HttpRequest& request) {
  auto client = HttpClient::create(options);
  if (!client) return std::unexpected(OneShotHttpError::client_init(client.error().message));
  auto response = client->send(request);
  if (!response) return std::unexpected(OneShotHttpError::send(response.error().message));
  if (response->status < 200 || response->status > 299)
    return std::unexpected(OneShotHttpError::http_status(response->status));
  return std::move(*response);
}

}  // namespace morvik
