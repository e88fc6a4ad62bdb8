#include "brokers/okx/envelope.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace morvik::brokers::okx {

std::expected<std::string, OkxError> check_http_status(TransportResponse response) {
  if (response.status == 200) return std::move(response.body);
  return std::unexpected(
      OkxError::http(response.status, utf8_lossy(utf8_prefix(response.body, kHttpErrorBodyChars))));
}

std::expected<JsonArray, OkxError> check_public_response(TransportResponse response) {
  auto body = check_http_status(std::move(response));
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_envelope(*body);
}

std::expected<JsonArray, OkxError> parse_envelope(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) {
    // The parser's message may quote the offending bytes.
    return std::unexpected(
        OkxError::format(fmt::format("JSON 파싱: {}", utf8_lossy(parsed.error()))));
  }
  Json& reply = *parsed;
  const Json* code = nullptr;
  if (reply.is_object()) {
    auto it = reply.find("code");
    if (it != reply.end() && it->is_string()) code = &*it;
  }
  if (code == nullptr) return std::unexpected(OkxError::format("code 필드 없음"));
  if (code->get_ref<const std::string&>() != "0") {
    return std::unexpected(
        OkxError::api(code->get<std::string>(), string_member_or_empty(reply, "msg")));
  }
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array())
    return std::unexpected(OkxError::format("data 배열 없음"));
  return std::move(data->get_ref<JsonArray&>());
}

std::expected<std::string, OkxError> string_field(const Json& object, std::string_view name) {
  if (object.is_object()) {
    auto it = object.find(name);
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::unexpected(OkxError::format(fmt::format("{} 필드 없음", name)));
}

std::string string_member_or_empty(const Json& object, std::string_view name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<Decimal, OkxError> decimal_field(const Json& object, std::string_view name) {
  auto text = string_field(object, name);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = parse_decimal(*text);
  if (!value) return std::unexpected(OkxError::format(fmt::format("{} 파싱 불가", name)));
  return *value;
}

std::optional<Decimal> optional_decimal_field(const Json& object, std::string_view name) {
  auto text = string_field(object, name);
  if (!text) return std::nullopt;
  return parse_decimal(*text);
}

}  // namespace morvik::brokers::okx
