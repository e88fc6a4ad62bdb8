#include "app/shell/shell_env.h"

#include "app/shell/telemetry/known_secrets.h"

namespace morvik::shell {

ShellEnv make_shell_env(Deployment deployment,
                        std::shared_ptr<platform::CredentialStore> credentials,
                        std::string app_identifier) {
  ShellEnv env;
  env.deployment = std::move(deployment);
  env.credentials = remembering_store(std::move(credentials));
  env.app_identifier = std::move(app_identifier);
  return env;
}

}  // namespace morvik::shell
