#pragma once
// A minisign key pair made with libsodium, for tests that sign update packages themselves: its
// public-key file (as the configuration holds it) and .minisig files in minisign's own format,
// releases among them signed as the maker signs them.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morvik::platform::test {

class MinisignSigner {
 public:
  // A new random key pair with a random key id.
  MinisignSigner();

  // The base64 text of the two-line public-key file.
  std::string public_key_base64() const;
  // The four-line .minisig text over `message`: prehashed ("ED", BLAKE2b-512) or legacy ("Ed").
  std::string sign(std::span<const uint8_t> message, std::string_view trusted_comment = "test",
                   bool prehashed = true) const;
  std::string sign(std::string_view message) const;
  // A release's .minisig: its trusted comment names `version` and `target` (by default this
  // program's own) as the self-update facility requires ("version:0.3.8 target:linux-x86_64").
  std::string sign_release(std::string_view package, std::string_view version,
                           std::string_view target = {}) const;

  std::array<uint8_t, 8> key_id{};

 private:
  std::array<uint8_t, 32> public_key_{};
  std::array<uint8_t, 64> secret_key_{};
};

}  // namespace morvik::platform::test
