#include "platform/testing/minisign_signer.h"

#include <sodium.h>

#include <vector>

#include "base/crypto.h"
#include "platform/update/self_update.h"

namespace morvik::platform::test {

MinisignSigner::MinisignSigner() {
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  random_bytes(key_id);
}

std::string MinisignSigner::public_key_base64() const {
  std::vector<uint8_t> line{'E', 'd'};
  line.insert(line.end(), key_id.begin(), key_id.end());
  line.insert(line.end(), public_key_.begin(), public_key_.end());
  const std::string file = "untrusted comment: minisign public key " + hex_lower(key_id) + "\n" +
                           base64_standard(line) + "\n";
  return base64_standard(as_bytes(file));
}

std::string MinisignSigner::sign(std::span<const uint8_t> message, std::string_view trusted_comment,
                                 bool prehashed) const {
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const uint8_t> signed_bytes = message;
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    signed_bytes = digest;
  }
  std::array<uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, signed_bytes.data(), signed_bytes.size(),
                       secret_key_.data());
  std::vector<uint8_t> line{'E', static_cast<uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), key_id.begin(), key_id.end());
  line.insert(line.end(), sig.begin(), sig.end());

  std::vector<uint8_t> global_message(sig.begin(), sig.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(),
                       secret_key_.data());
  return "untrusted comment: signature from test key\n" + base64_standard(line) + "\n" +
         "trusted comment: " + std::string(trusted_comment) + "\n" + base64_standard(global) + "\n";
}

std::string MinisignSigner::sign(std::string_view message) const { return sign(as_bytes(message)); }

std::string MinisignSigner::sign_release(std::string_view package, std::string_view version,
                                         std::string_view target) const {
  const std::string own = update_package_target();
  return sign(as_bytes(package), release_trusted_comment(version, target.empty() ? own : target));
}

}  // namespace morvik::platform::test
