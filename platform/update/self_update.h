#pragma once
// The self-update facility: asks the release feed on the maker's site whether a version newer than
// the program's own is published, downloads that package into a file only this user can read,
// checks its minisign signature against the configured public key, and only then puts exactly
// those bytes in place of the program file. Restarting is the caller's (ProgramFile::restart).
//
// The feed is one JSON object at the configured endpoint (its "{{target}}" and "{{arch}}" filled
// with the running program's system and processor): "version" (a semantic version), "url" (the
// package), "signature" (the base64 text of the package's .minisig file), and optionally "notes"
// and "pub_date"; other keys are ignored. An answer 204 means no update.
//
// The feed itself is not signed, so the version that decides "newer" is taken from the
// signature's trusted comment, which is: "version:0.3.8 target:windows-x86_64" (the package's
// version and the target it is built for; further "key:value" fields are allowed and ignored).
// A release is offered only when that version equals the feed's, is newer than the program's own,
// and the target is this program's: a package signed for an older release or another system is
// never installed, whatever the feed says about it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program_file.h"
#include "platform/update/minisign.h"
#include "platform/update/semver.h"

namespace morvik::platform {

// What the facility is built from (the application configuration).
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // placeholders unfilled; the first one is asked
  std::string public_key;              // base64 of a minisign public-key file
  std::string windows_install_mode;    // "passive"; only the Windows installer reads it
};

// Bounds of the facility's network work, so that a feed or a download that hangs or grows
// without end cannot hold the caller for ever.
struct UpdaterLimits {
  std::chrono::milliseconds feed_timeout{30'000};
  size_t feed_max_bytes = 64 * 1024;
  std::chrono::milliseconds download_timeout{600'000};
  size_t package_max_bytes = 200 * 1024 * 1024;
};

// A newer release that the feed offers.
struct AvailableUpdate {
  std::string current_version;  // the program's own
  std::string version;          // the feed's
  std::string url;
  std::string signature;  // text of the .minisig file
};

// A downloaded package whose signature verified, staged beside the program file.
struct VerifiedPackage {
  std::unique_ptr<StagedFile> file;
};

// The target and processor names the endpoint's placeholders take for this build
// ("linux"/"x86_64", "windows"/"x86_64").
std::string update_target_name();
std::string update_arch_name();
// The two joined as a release's trusted comment names them ("windows-x86_64").
std::string update_package_target();

// The trusted comment a release's signature carries: "version:{version} target:{target}".
std::string release_trusted_comment(std::string_view version, std::string_view target);

class Updater {
 public:
  // Fails when the configuration holds no endpoint, a key that is not a minisign public key, or
  // a current version that is not a semantic version.
  static std::expected<Updater, std::string> create(UpdaterConfig config,
                                                    std::string current_version,
                                                    std::shared_ptr<ProgramFile> program,
                                                    UpdaterLimits limits = {});

  // The endpoint with its placeholders filled.
  std::string feed_url() const;

  // Asks the feed. Nothing when it offers no greater version than the program's own; an error
  // when the signature's trusted comment does not name the offered version and this target.
  std::expected<std::optional<AvailableUpdate>, std::string> check() const;

  // Downloads the package into a staged file only this user can read, reads the staged bytes
  // back and verifies their signature and the release its trusted comment names (as check()
  // does); a failure removes the staged file.
  std::expected<VerifiedPackage, std::string> download(const AvailableUpdate& update) const;

  // Puts the verified package in place of the program file (atomically).
  std::expected<void, std::string> install(VerifiedPackage& package) const;

 private:
  Updater(UpdaterConfig config, SemVer current, MinisignPublicKey key,
          std::shared_ptr<ProgramFile> program, UpdaterLimits limits);

  // The signature's trusted comment names `version` and this target, and `version` is newer
  // than the program's own.
  std::expected<void, std::string> check_release(std::string_view signature,
                                                 const SemVer& version) const;

  UpdaterConfig config_;
  SemVer current_;
  MinisignPublicKey key_;
  std::shared_ptr<ProgramFile> program_;
  UpdaterLimits limits_;
};

}  // namespace morvik::platform
