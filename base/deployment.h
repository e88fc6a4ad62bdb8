#pragma once
// Deployment settings: the outside addresses and the artifact key of one installation. One value
// is built in `main` and handed down; tests hand down loopback addresses instead. Nothing reads an
// environment variable to redirect traffic.

#include <string>

namespace morvik {

struct Deployment {
  // The exchange's REST origin (https, no path, no trailing "/").
  std::string exchange_base_url;
  // The built-in signal server: browser login, token exchange, error reports and feedback.
  std::string signal_server_url;
  // The maker's web site root: public-address lookup, exchange guide, update feed.
  std::string maker_site_url;
  // Ed25519 public key (64 hex digits) that signs strategy artifacts.
  std::string artifact_public_key_hex;
  // The minisign public key that signs the update packages on the maker's site: the base64 text of
  // a two-line minisign public-key file.
  std::string updater_public_key;
};

// The values of the released program.
inline Deployment production_deployment() {
  return Deployment{
      .exchange_base_url = "https://www.okx.com",
      .signal_server_url = "https://signal.morvik.app",
      .maker_site_url = "https://morvik.app",
      .artifact_public_key_hex = "9c10ea187ffc58797a674d4b73d8375b39dfb911180f3bc467ad162dba472a13",
      .updater_public_key =
          "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTA0ODVFQ0U3NjI0Q0QyQQpSV1FxelNSMnps"
          "NUlvRnBPT3ZqV2VYMFFaQlFreU5oV21URnRPUVd6YlBDU0piRWF0dlozZkxBYQo=",
  };
}

}  // namespace morvik
