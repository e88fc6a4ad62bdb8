#include "platform/update/self_update.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/crypto.h"
#include "base/http.h"
#include "base/utf8.h"

namespace morvik::platform {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The scheme and host of an absolute http(s) URL; nothing for anything else.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> url_parts(std::string_view url) {
  UrlParts parts;
  if (url.starts_with("https://")) {
    parts.scheme = "https";
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    parts.scheme = "http";
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  parts.host = std::string(host);
  return parts;
}

bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Plain http only to this computer itself: a package or a feed never travels in clear text.
std::expected<void, std::string> check_url(std::string_view url, std::string_view what) {
  const auto parts = url_parts(url);
  if (!parts) return std::unexpected(fmt::format("{} 주소가 http(s) 주소가 아님", what));
  if (parts->scheme == "http" && !loopback_host(parts->host))
    return std::unexpected(fmt::format("{} 주소가 https가 아님", what));
  return {};
}

std::string string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The version and target a release's trusted comment names.
struct ReleaseComment {
  std::optional<std::string> version;
  std::optional<std::string> target;
};

// Fields separated by spaces or tabs (minisign's own comment uses tabs), each "key:value";
// "version" and "target" at most once each, other fields ignored.
std::expected<ReleaseComment, std::string> parse_release_comment(std::string_view comment) {
  ReleaseComment out;
  while (!comment.empty()) {
    const size_t end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    comment.remove_prefix(end == std::string_view::npos ? comment.size() : end + 1);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = field.substr(0, colon);
    std::optional<std::string>* slot = key == "version"  ? &out.version
                                       : key == "target" ? &out.target
                                                         : nullptr;
    if (!slot) continue;
    if (*slot) return std::unexpected(fmt::format("신뢰 주석에 {}이(가) 두 번 있음", key));
    *slot = std::string(field.substr(colon + 1));
  }
  return out;
}

}  // namespace

std::string update_package_target() { return update_target_name() + "-" + update_arch_name(); }

std::string release_trusted_comment(std::string_view version, std::string_view target) {
  return fmt::format("version:{} target:{}", version, target);
}

Updater::Updater(UpdaterConfig config, SemVer current, MinisignPublicKey key,
                 std::shared_ptr<ProgramFile> program, UpdaterLimits limits)
    : config_(std::move(config)),
      current_(std::move(current)),
      key_(key),
      program_(std::move(program)),
      limits_(limits) {}

std::expected<Updater, std::string> Updater::create(UpdaterConfig config,
                                                    std::string current_version,
                                                    std::shared_ptr<ProgramFile> program,
                                                    UpdaterLimits limits) {
  if (config.endpoints.empty()) return std::unexpected("업데이트 주소가 설정되지 않음");
  auto key = parse_minisign_public_key(config.public_key);
  if (!key) return std::unexpected("업데이트 공개키 오류: " + key.error());
  auto current = parse_semver(current_version);
  if (!current) return std::unexpected("현재 버전이 유의적 버전이 아님: " + current_version);
  if (!program) return std::unexpected("프로그램 파일을 알 수 없음");
  Updater updater(std::move(config), std::move(*current), *key, std::move(program), limits);
  if (auto ok = check_url(updater.feed_url(), "업데이트 피드"); !ok)
    return std::unexpected(ok.error());
  return updater;
}

std::string Updater::feed_url() const {
  std::string url = config_.endpoints.front();
  replace_all(url, "{{target}}", update_target_name());
  replace_all(url, "{{arch}}", update_arch_name());
  return url;
}

std::expected<std::optional<AvailableUpdate>, std::string> Updater::check() const {
  auto client = HttpClient::create(
      {.timeout = limits_.feed_timeout, .max_body_bytes = limits_.feed_max_bytes});
  if (!client) return std::unexpected("HTTP 클라이언트 초기화 실패: " + client.error().message);
  auto answer = client->send({.method = HttpMethod::Get, .url = feed_url()});
  if (!answer) return std::unexpected("업데이트 피드 요청 실패: " + answer.error().message);
  if (answer->status == 204) return std::optional<AvailableUpdate>();
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(fmt::format("업데이트 피드 응답 HTTP {}", answer->status));
  if (answer->body_error) return std::unexpected("업데이트 피드가 너무 큼: " + *answer->body_error);

  const auto feed = nlohmann::json::parse(answer->body, nullptr, false);
  if (feed.is_discarded() || !feed.is_object())
    return std::unexpected("업데이트 피드 형식 오류: JSON 객체가 아님");
  const std::string version_text = string_member(feed, "version");
  const auto version = parse_semver(version_text);
  if (!version) return std::unexpected("업데이트 피드 형식 오류: version이 유의적 버전이 아님");
  if (compare_semver(*version, current_) <= 0) return std::optional<AvailableUpdate>();

  AvailableUpdate update{.current_version = current_.text(),
                         .version = version->text(),
                         .url = string_member(feed, "url")};
  if (auto ok = check_url(update.url, "업데이트 패키지"); !ok)
    return std::unexpected("업데이트 피드 형식 오류: " + ok.error());
  const auto signature = base64_standard_decode(string_member(feed, "signature"));
  if (!signature || signature->empty())
    return std::unexpected("업데이트 피드 형식 오류: signature가 base64 서명 파일이 아님");
  update.signature.assign(signature->begin(), signature->end());
  if (auto bound = check_release(update.signature, *version); !bound)
    return std::unexpected(bound.error());
  return std::optional<AvailableUpdate>(std::move(update));
}

std::expected<void, std::string> Updater::check_release(std::string_view signature,
                                                        const SemVer& version) const {
  constexpr std::string_view kRefused = "업데이트를 설치하지 않음 — ";
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(fmt::format("{}{}", kRefused, why));
  };
  auto comment = minisign_trusted_comment(key_, signature);
  if (!comment) return refuse("서명 파일을 확인하지 못함: " + comment.error());
  auto release = parse_release_comment(*comment);
  if (!release) return refuse(release.error());
  const std::string form = release_trusted_comment("버전", "대상");
  if (!release->version)
    return refuse(fmt::format("서명의 신뢰 주석에 버전이 없음(\"{}\" 형식이어야 함)", form));
  if (!release->target)
    return refuse(fmt::format("서명의 신뢰 주석에 대상이 없음(\"{}\" 형식이어야 함)", form));
  const auto signed_version = parse_semver(*release->version);
  if (!signed_version)
    return refuse(
        fmt::format("서명된 버전 {}이(가) 유의적 버전이 아님", utf8_excerpt(*release->version)));
  if (*release->target != update_package_target())
    return refuse(fmt::format("서명된 대상 {}이(가) 이 프로그램의 대상 {}과(와) 다름",
                              utf8_excerpt(*release->target), update_package_target()));
  if (signed_version->text() != version.text())
    return refuse(fmt::format("피드의 버전 {}과(와) 서명된 버전 {}이(가) 다름",
                              utf8_excerpt(version.text()), utf8_excerpt(signed_version->text())));
  if (compare_semver(*signed_version, current_) <= 0)
    return refuse(fmt::format("서명된 버전 {}이(가) 현재 버전 {}보다 새롭지 않음",
                              utf8_excerpt(signed_version->text()), current_.text()));
  return {};
}

std::expected<VerifiedPackage, std::string> Updater::download(const AvailableUpdate& update) const {
  if (auto ok = check_url(update.url, "업데이트 패키지"); !ok) return std::unexpected(ok.error());
  // Whoever filled in `update`, what is downloaded is the signed release it names.
  const auto version = parse_semver(update.version);
  if (!version) return std::unexpected("업데이트 버전이 유의적 버전이 아님");
  if (auto bound = check_release(update.signature, *version); !bound)
    return std::unexpected(bound.error());
  auto client = HttpClient::create(
      {.timeout = limits_.download_timeout, .max_body_bytes = limits_.package_max_bytes});
  if (!client) return std::unexpected("HTTP 클라이언트 초기화 실패: " + client.error().message);
  auto answer = client->send({.method = HttpMethod::Get, .url = update.url});
  if (!answer) return std::unexpected("업데이트 패키지 내려받기 실패: " + answer.error().message);
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(fmt::format("업데이트 패키지 응답 HTTP {}", answer->status));
  if (answer->body_error)
    return std::unexpected("업데이트 패키지가 너무 큼: " + *answer->body_error);

  auto staged = program_->stage();
  if (!staged) return std::unexpected(staged.error());
  {
    const std::string body = std::move(answer->body);
    if (auto written = (*staged)->write(as_bytes(body)); !written)
      return std::unexpected(written.error());
  }
  // What is checked is what the staged file holds, and that file is what gets installed.
  auto bytes = (*staged)->read_back();
  if (!bytes) return std::unexpected(bytes.error());
  if (auto verified = minisign_verify(key_, update.signature, *bytes); !verified)
    return std::unexpected(verified.error());
  return VerifiedPackage{std::move(*staged)};
}

std::expected<void, std::string> Updater::install(VerifiedPackage& package) const {
  if (!package.file) return std::unexpected("설치할 패키지가 없음");
  return package.file->install();
}

}  // namespace morvik::platform
