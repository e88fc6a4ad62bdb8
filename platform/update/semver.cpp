/*
 * Reads version texts into SemVer values, writes them back and orders them. parse_semver() cuts
 * optional parts off the end, build metadata first and then the pre-release, until three plain
 * numbers must remain. compare_semver() relies on what parsing guarantees: numeric identifiers
 * carry no leading zeros, so a SemVer filled in by hand must keep to that too.
 */
#include "platform/update/semver.h"

#include <algorithm>
#include <charconv>

namespace morvik::platform {

namespace {

// The empty check is needed because all_of is true for an empty range.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Ranges are spelled out instead of using isalnum, which depends on the locale; bytes of non-ASCII
// UTF-8 text are refused.
bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

// "0" passes, "00" and "07" do not. from_chars reports a value beyond 64 bits as an error, so it
// is refused and not wrapped.
std::optional<uint64_t> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "a..b" gives "a", "", "b" and an empty text gives one empty part; the
// callers' checks then refuse them. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Must come before the search for "-", since build metadata may itself contain hyphens:
  // "1.0.0+a-b" has no pre-release.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (std::string_view id : split(build, '.'))
      if (!identifier_chars(id)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      if (all_digits(id) && !numeric_part(id)) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = numeric_part(core[0]);
  const auto minor = numeric_part(core[1]);
  const auto patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
  // Without this, the length comparison at the end would put "1.0.0" below "1.0.0-alpha".
  if (a.pre_release.empty()) return std::strong_ordering::greater;
  if (b.pre_release.empty()) return std::strong_ordering::less;
  const size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    if (xn && yn) {
      // Comparing digits as text works for equal lengths only: "2" is below "11" because it is
      // shorter.
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace morvik::platform
