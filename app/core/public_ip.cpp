#include "app/core/public_ip.h"

#include <fmt/format.h>

#include <vector>

#include "base/one_shot_http.h"
#include "base/strict_json.h"
#include "base/utf8.h"

namespace morvik::core {
namespace {

constexpr std::array<JsonField, 1> kBodyFields = {{{"ip"}}};
constexpr JsonRecordShape kBodyShape{"struct Body", kBodyFields, false};
constexpr size_t kAnswerMaxBytes = 64 * 1024;

// The request's failure under the kind of the same name.
PublicIpError request_failure(const OneShotHttpError& e) {
  switch (e.kind) {
    case OneShotHttpError::Kind::ClientInit:
      return PublicIpError::client_init(e.detail);
    case OneShotHttpError::Kind::Send:
      return PublicIpError::send(e.detail);
    case OneShotHttpError::Kind::Status:
      return PublicIpError::http_status(e.status);
  }
  return PublicIpError::send(e.detail);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 4>> parse_v4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    unsigned value = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    const size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// Groups of one side of "::": hexadecimal groups of 1 to 4 digits separated by ":", the last one
// possibly a dotted IPv4 tail (when allowed). Appends 16-bit groups.
bool parse_groups(std::string_view s, bool allow_v4_tail, std::vector<uint16_t>& out) {
  if (s.empty()) return true;
  size_t i = 0;
  for (;;) {
    const size_t colon = s.find(':', i);
    const std::string_view piece =
        s.substr(i, colon == std::string_view::npos ? s.npos : colon - i);
    if (colon == std::string_view::npos && allow_v4_tail &&
        piece.find('.') != std::string_view::npos) {
      auto v4 = parse_v4(piece);
      if (!v4) return false;
      out.push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    if (piece.empty() || piece.size() > 4) return false;
    unsigned v = 0;
    for (char c : piece) {
      const int d = hex_digit(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out.push_back(static_cast<uint16_t>(v));
    if (out.size() > 8) return false;
    if (colon == std::string_view::npos) return true;
    i = colon + 1;
  }
}

std::optional<std::array<uint8_t, 16>> parse_v6(std::string_view s) {
  std::vector<uint16_t> head, tail;
  const size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(s, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const std::string_view left = s.substr(0, gap);
    const std::string_view right = s.substr(gap + 2);
    if (right.find("::") != std::string_view::npos) return std::nullopt;
    if (!parse_groups(left, false, head) || !parse_groups(right, true, tail)) return std::nullopt;
    // "::" stands for at least one group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  for (size_t k = 0; k < head.size(); ++k) {
    out[2 * k] = static_cast<uint8_t>(head[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(head[k]);
  }
  for (size_t k = 0; k < tail.size(); ++k) {
    const size_t g = 8 - tail.size() + k;
    out[2 * g] = static_cast<uint8_t>(tail[k] >> 8);
    out[2 * g + 1] = static_cast<uint8_t>(tail[k]);
  }
  return out;
}

std::optional<std::string> read_body_ip(std::string_view body) {
  auto root = parse_strict_json(body);
  if (!root) return std::nullopt;
  auto fields = read_json_record(*root, kBodyShape);
  if (!fields) return std::nullopt;
  auto ip = read_json_string(*(*fields)[0]);
  if (!ip) return std::nullopt;
  return std::string(*ip);
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_v4(text)) {
    IpAddress a;
    std::copy(v4->begin(), v4->end(), a.bytes.begin());
    return a;
  }
  if (auto v6 = parse_v6(text)) return IpAddress{true, *v6};
  return std::nullopt;
}

std::string IpAddress::text() const {
  if (!is_v6) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
  const bool mapped =
      g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  // Longest run of zero groups (two or more), the first one on a tie.
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && g[j] == 0) ++j;
    if (j - k > best_len) {
      best = k;
      best_len = j - k;
    }
    k = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      k += best_len - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", g[k]);
  }
  return out;
}

std::string PublicIpError::text() const {
  switch (kind) {
    case Kind::ClientInit:
      return OneShotHttpError::client_init(detail).text();
    case Kind::Send:
      return OneShotHttpError::send(detail).text();
    case Kind::Status:
      return OneShotHttpError::http_status(status).text();
    case Kind::NotAnIp:
      return "응답 형식 오류 — IP가 아님";
  }
  return "응답 형식 오류 — IP가 아님";
}

std::expected<IpAddress, PublicIpError> lookup_public_ip(std::string_view base_url) {
  auto response = send_one_shot(
      HttpClientOptions{.timeout = kPublicIpTimeout, .max_body_bytes = kAnswerMaxBytes},
      HttpRequest{
          .method = HttpMethod::Get,
          .url = std::string(without_trailing_slashes(base_url)) + "/api/myip",
      });
  if (!response) return std::unexpected(request_failure(response.error()));
  if (response->body_error) return std::unexpected(PublicIpError::not_an_ip());  // not read whole
  auto ip = read_body_ip(response->body);
  if (!ip) return std::unexpected(PublicIpError::not_an_ip());
  auto address = parse_ip_address(trim(*ip));
  if (!address) return std::unexpected(PublicIpError::not_an_ip());
  return *address;
}

}  // namespace morvik::core
