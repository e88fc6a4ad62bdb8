#pragma once
// minisign signatures (Ed25519): the public-key and signature files the maker's release tooling
// writes, and the check of a package against them, before the self-update facility installs it.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace morvik::platform {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Reads a public key from the base64 text of a minisign public-key file (a comment line, then the
// key line), as the configuration holds it. The error text says what is wrong.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(
    std::string_view base64_of_file);

// Checks `signature_file` (the four-line text of a .minisig file) over `message`: the signature
// algorithm ("Ed" over the message, "ED" over its BLAKE2b-512 digest), the key id, the strict
// Ed25519 signature and the global signature over the trusted comment. The error text says which
// check failed.
std::expected<void, std::string> minisign_verify(const MinisignPublicKey& public_key,
                                                 std::string_view signature_file,
                                                 std::span<const uint8_t> message);

// The trusted comment of `signature_file` (the text after "trusted comment: "), once the file's
// form, its key id and the global signature over the comment have been checked; the package
// itself is not looked at. What the maker wrote there is covered by the signature, unlike anything
// beside the file.
std::expected<std::string, std::string> minisign_trusted_comment(
    const MinisignPublicKey& public_key, std::string_view signature_file);

}  // namespace morvik::platform
