#pragma once
// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release after "-" and build metadata after
// "+") and their precedence, as the self-update facility compares a feed's version with the
// program's own.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::platform {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // ignored by precedence

  // The version's text, build metadata included.
  std::string text() const;
};

// Parses a version text; nothing when it is not one (leading zeros, empty identifiers, missing
// parts, characters outside [0-9A-Za-z-]).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numeric parts, then a pre-release sorts before its release, identifiers compared
// numerically when both are numeric, else as ASCII; build metadata never counts.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace morvik::platform
