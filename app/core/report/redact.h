#pragma once
// Redaction of every free text that leaves the machine in a report: bearer tokens, user names in
// home-directory paths, long token-like runs, and the length.

#include <string>
#include <string_view>

namespace morvik::core::report {

inline constexpr size_t kRedactedMaxChars = 1500;

// In this order: the word after "bearer " (any ASCII case) up to the next white space becomes
// "[redacted]"; the user name after "/Users/", "/home/" and ":\Users\" becomes "~"; every run of
// 32 or more of A-Z a-z 0-9 + / = _ - becomes "[redacted]" unless "sha256:" stands right before
// it; then the first 1,500 characters are kept.
std::string redact(std::string_view text);

}  // namespace morvik::core::report
