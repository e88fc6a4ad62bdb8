#pragma once
// Thin wrappers over libsodium: digests, MACs, base64, random bytes and strict Ed25519.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvik {

using Bytes = std::vector<uint8_t>;
using Digest32 = std::array<uint8_t, 32>;

std::span<const uint8_t> as_bytes(std::string_view s);

Digest32 sha256(std::span<const uint8_t> data);
Digest32 sha256(std::string_view data);
Digest32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);
Digest32 hmac_sha256(std::string_view key, std::string_view message);

std::string hex_lower(std::span<const uint8_t> data);

// Standard alphabet with "=" padding.
std::string base64_standard(std::span<const uint8_t> data);
std::optional<Bytes> base64_standard_decode(std::string_view text);
// URL-safe alphabet without padding.
std::string base64_url_nopad(std::span<const uint8_t> data);
std::optional<Bytes> base64_url_nopad_decode(std::string_view text);

// Cryptographically secure random bytes.
void random_bytes(std::span<uint8_t> out);
std::string random_hex(size_t bytes);

// Strict Ed25519 verification: refuses non-canonical S (S >= L), small-order R and small-order or
// non-canonical public keys.
bool ed25519_verify_strict(std::span<const uint8_t, 64> signature, std::span<const uint8_t> message,
                           std::span<const uint8_t, 32> public_key);
// True when the 32 bytes decode to a usable Ed25519 public key (a canonical point, not of small
// order).
bool ed25519_public_key_valid(std::span<const uint8_t, 32> public_key);

}  // namespace morvik
