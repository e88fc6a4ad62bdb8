/*
 * Wraps libsodium hashing, MAC, base64, random and Ed25519 calls behind spans and value types.
 * Functions that call the library go through ensure_sodium first, so callers need no setup step,
 * but the first such call can throw. Text overloads view their input as bytes and forward to the
 * span versions, and the four base64 functions differ only in the variant they pass to encode or
 * decode. Malformed base64 comes back as nullopt and a refused signature or key as false.
 */
#include "base/crypto.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>

namespace morvik {
namespace {

void ensure_sodium() {
  static std::once_flag once;
  // If the lambda throws, call_once leaves the flag unset, so the next caller tries again.
  std::call_once(once, [] {
    // sodium_init returns 1 when the library is already initialised, so only negative results are
    // failures.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

std::string encode(std::span<const uint8_t> data, int variant) {
  ensure_sodium();
  // The length from libsodium counts a trailing NUL, so "ab" in the padded variant needs 5 bytes
  // for "YWI=".
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(out.size() - 1);  // drop the terminator
  return out;
}

std::optional<Bytes> decode(std::string_view text, int variant) {
  ensure_sodium();
  // An upper bound that also covers an unpadded tail: 3 characters give 0 * 3 + 3 = 3 bytes, of
  // which "YWI" fills 2.
  Bytes out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer supplied, libsodium can succeed after stopping early, so the end must also
  // match the end of the text. The null ignore list means whitespace is not skipped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        variant) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

// The span borrows the characters, so the string behind it must outlive the result.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Digest32 sha256(std::span<const uint8_t> data) {
  ensure_sodium();
  Digest32 out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Digest32 sha256(std::string_view data) { return sha256(as_bytes(data)); }

Digest32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, message.data(), message.size());
  Digest32 out;
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is wiped before the stack space is reused.
  sodium_memzero(&st, sizeof st);
  return out;
}

Digest32 hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(as_bytes(key), as_bytes(message));
}

std::string hex_lower(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // High nibble first: 0xaf becomes "af".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string base64_standard(std::span<const uint8_t> data) {
  return encode(data, sodium_base64_VARIANT_ORIGINAL);
}
std::optional<Bytes> base64_standard_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL);
}
std::string base64_url_nopad(std::span<const uint8_t> data) {
  return encode(data, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<Bytes> base64_url_nopad_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

void random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::string random_hex(size_t bytes) {
  Bytes b(bytes);
  random_bytes(b);
  return hex_lower(b);
}

bool ed25519_verify_strict(std::span<const uint8_t, 64> signature, std::span<const uint8_t> message,
                           std::span<const uint8_t, 32> public_key) {
  ensure_sodium();
  // libsodium's verifier refuses S >= L, small-order R and small-order / non-canonical keys.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

bool ed25519_public_key_valid(std::span<const uint8_t, 32> public_key) {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

}  // namespace morvik
