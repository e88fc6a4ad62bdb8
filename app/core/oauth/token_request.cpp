#include "app/core/oauth/token_request.h"

#include <array>

#include "base/http.h"
#include "base/json.h"
#include "base/strict_json.h"

namespace morvik::core::oauth {
namespace {

constexpr std::array<JsonField, 3> kTokenFields = {{
    {"access_token"},
    {"refresh_token"},
    {"expires_in", /*optional=*/true, /*optional_in_array=*/true},
}};
constexpr JsonRecordShape kTokenShape{"struct TokenPair", kTokenFields, false};

std::string compact(const Json& body) {
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<TokenPair, std::string> parse_token_pair(std::string_view body) {
  auto root = parse_strict_json(body);
  if (!root) return std::unexpected(root.error());
  auto fields = read_json_record(*root, kTokenShape);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  auto access = read_json_string(*f[0]);
  if (!access) return std::unexpected(access.error());
  auto refresh = read_json_string(*f[1]);
  if (!refresh) return std::unexpected(refresh.error());
  TokenPair pair;
  if (f[2] != nullptr) {
    auto expires = read_json_unsigned(*f[2], UINT64_MAX, "u64");
    if (!expires) return std::unexpected(expires.error());
    pair.expires_in = *expires;
  }
  pair.access_token = SecretString(std::string(*access));
  pair.refresh_token = SecretString(std::string(*refresh));
  // The parsed tree holds copies of the tokens: wipe them before it is dropped.
  for (const JsonNode* n : f)
    if (n != nullptr) wipe(const_cast<JsonNode*>(n)->text);
  return pair;
}

std::string authorization_code_body(std::string_view code, std::string_view code_verifier,
                                    std::string_view redirect_uri) {
  // Json objects keep their keys sorted by byte order.
  Json body = Json::object();
  body["code"] = code;
  body["code_verifier"] = code_verifier;
  body["grant_type"] = "authorization_code";
  body["redirect_uri"] = redirect_uri;
  std::string out = compact(body);
  wipe(body["code"].get_ref<std::string&>());
  wipe(body["code_verifier"].get_ref<std::string&>());
  return out;
}

std::string refresh_body(std::string_view refresh_token) {
  Json body = Json::object();
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = refresh_token;
  std::string out = compact(body);
  wipe(body["refresh_token"].get_ref<std::string&>());
  return out;
}

std::expected<TokenPair, OAuthError> post_token_request(std::string_view base_url,
                                                        std::string_view json_body) {
  auto client = HttpClient::create(
      HttpClientOptions{.timeout = kTokenRequestTimeout, .max_body_bytes = kTokenAnswerMaxBytes});
  if (!client) return std::unexpected(OAuthError::token_request(client.error().message));
  HttpRequest request{
      .method = HttpMethod::Post,
      .url = std::string(without_trailing_slashes(base_url)) + "/oauth/token",
      .headers = {{"Content-Type", "application/json"}},
      .body = std::string(json_body),
  };
  auto response = client->send(request);
  wipe(request.body);
  if (!response) return std::unexpected(OAuthError::token_request(response.error().message));
  if (response->status < 200 || response->status > 299) {
    wipe(response->body);
    return std::unexpected(OAuthError::token_rejected(response->status));
  }
  if (response->body_error) {
    wipe(response->body);
    return std::unexpected(OAuthError::token_request(std::move(*response->body_error)));
  }
  auto pair = parse_token_pair(response->body);
  wipe(response->body);
  if (!pair) return std::unexpected(OAuthError::token_parse(std::move(pair.error())));
  return std::move(*pair);
}

std::expected<TokenPair, OAuthError> exchange_code(std::string_view base_url, std::string_view code,
                                                   std::string_view code_verifier,
                                                   std::string_view redirect_uri) {
  std::string body = authorization_code_body(code, code_verifier, redirect_uri);
  auto pair = post_token_request(base_url, body);
  wipe(body);
  return pair;
}

std::expected<TokenPair, OAuthError> refresh_tokens(std::string_view base_url,
                                                    std::string_view refresh_token) {
  std::string body = refresh_body(refresh_token);
  auto pair = post_token_request(base_url, body);
  wipe(body);
  return pair;
}

}  // namespace morvik::core::oauth
