#pragma once
// What the shell's working layer is handed down from main: the deployment's addresses and key,
// the platform's credential store, the application identifier that names the data directory, and
// the clock and sleeper of the exchange client. Tests hand down loopback addresses, an in-memory
// or private credential store and a temporary data directory.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/keychain_names.h"
#include "base/deployment.h"
#include "base/time.h"
#include "brokers/okx/transport.h"
#include "platform/credential_store.h"

namespace morvik::shell {

// The credential-store service of every entry; the entry names are those of keychain_names.h.
inline constexpr std::string_view kCredentialService = kKeychainService;

struct ShellEnv {
  Deployment deployment;
  // Every value read from it or written to it is remembered, so reports can leave it out
  // (remembering_store in known_secrets.h); make_shell_env wraps the store that way.
  std::shared_ptr<platform::CredentialStore> credentials;
  std::string app_identifier;  // one folder name, such as "app.morvik.desktop"
  // Used instead of the platform's data directory when set (tests).
  std::optional<std::filesystem::path> data_dir_override;
  Clock* clock = &system_clock();
  Sleeper* sleeper = &thread_sleeper();
  std::chrono::milliseconds exchange_timeout = brokers::okx::kExchangeTimeout;
};

// The environment with `credentials` wrapped so that its secrets are remembered.
ShellEnv make_shell_env(Deployment deployment,
                        std::shared_ptr<platform::CredentialStore> credentials,
                        std::string app_identifier);

}  // namespace morvik::shell
