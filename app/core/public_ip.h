#pragma once
// This computer's public IP address, as the maker's address-echo endpoint sees it, so that the
// user can put it on the exchange key's allow-list.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvik::core {

// An IPv4 or IPv6 address.
struct IpAddress {
  bool is_v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four

  // "203.0.113.7"; IPv6 in its canonical form (RFC 5952: lower case, the longest run of two or
  // more zero groups as "::"), an IPv4-mapped address as "::ffff:a.b.c.d".
  std::string text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Four decimal numbers 0 to 255 separated by dots (no leading zeros), or an IPv6 address in its
// text form ("::" compression, optional dotted IPv4 tail; no brackets, zone or port).
std::optional<IpAddress> parse_ip_address(std::string_view text);

struct PublicIpError {
  enum class Kind { ClientInit, Send, Status, NotAnIp };
  Kind kind = Kind::NotAnIp;
  std::string detail;   // ClientInit, Send: the HTTP client's text
  uint16_t status = 0;  // Status

  static PublicIpError client_init(std::string d) { return {Kind::ClientInit, std::move(d), 0}; }
  static PublicIpError send(std::string d) { return {Kind::Send, std::move(d), 0}; }
  static PublicIpError http_status(uint16_t s) { return {Kind::Status, {}, s}; }
  static PublicIpError not_an_ip() { return {Kind::NotAnIp, {}, 0}; }

  // The request's texts (OneShotHttpError) and "응답 형식 오류 — IP가 아님".
  std::string text() const;
  friend bool operator==(const PublicIpError&, const PublicIpError&) = default;
};

inline constexpr std::chrono::milliseconds kPublicIpTimeout{8000};

// One GET of "{site root}/api/myip" (trailing "/" of the root removed) with a fresh HTTP client
// (8 s), its answer {"ip": "..."} read by the shared rule and the address parsed after trimming.
std::expected<IpAddress, PublicIpError> lookup_public_ip(std::string_view base_url);

}  // namespace morvik::core
