#pragma once
// Text that holds a secret (API secret, passphrase, token): its bytes, and the whole storage it
// reserved, are overwritten with zeros before it is released. Move-only, never copied by accident.

#include <string>
#include <string_view>

namespace morvik {

// Zeros the string's whole reserved storage and empties it.
void wipe(std::string& s);

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& o) noexcept : value_(std::move(o.value_)) { wipe(o.value_); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe(value_);
      value_ = std::move(o.value_);
      wipe(o.value_);
    }
    return *this;
  }
  ~SecretString() { wipe(value_); }

  std::string_view view() const { return value_; }
  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  size_t size() const { return value_.size(); }
  // An explicit copy, for the rare place that must hand the secret on.
  SecretString clone() const { return SecretString(value_); }

 private:
  std::string value_;
};

}  // namespace morvik
