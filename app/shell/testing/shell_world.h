#pragma once
// A shell state for tests: a temporary application data directory, an in-memory credential
// store (or the real one), a recording browser, an in-memory start-up entry, an inline async
// runtime, a recording notifier, an empty runner slot and a clock moved by hand. Deployment values
// are loopback addresses the test sets.

#include <memory>
#include <string>
#include <vector>

#include "app/core/store/testing/store_fixtures.h"
#include "app/shell/commands/invoke_handler.h"
#include "app/shell/shell_state.h"
#include "app/shell/testing/state_doubles.h"
#include "platform/testing/inline_runtime.h"
#include "platform/testing/memory_credential_store.h"

namespace morvik::shell::test {

class ShellWorld : public StateDoubles {
 public:
  explicit ShellWorld(std::shared_ptr<platform::CredentialStore> credentials = nullptr)
      : memory_credentials(std::make_shared<platform::test::MemoryCredentialStore>()),
        runtime(std::make_shared<platform::test::InlineRuntime>()) {
    state.env = make_shell_env(
        Deployment{
            .exchange_base_url = "http://127.0.0.1:9",
            .signal_server_url = "http://127.0.0.1:9",
            .maker_site_url = "http://127.0.0.1:9",
            .artifact_public_key_hex = std::string(64, '0'),
        },
        credentials ? std::move(credentials) : memory_credentials, "app.morvik.test");
    state.env.data_dir_override = data_dir();
    state.env.sleeper = &sleeper;
    wire(state, runtime);
  }

  // Where the program keeps its files in this test.
  std::filesystem::path data_dir() const { return dir.path() / "app"; }
  std::filesystem::path settings_file() const { return data_dir() / "settings.json"; }

  InvokeReply invoke(std::string_view command, const Json& args = Json::object()) {
    return invoke_handler(state, command, args);
  }

  core::store::test::TempDir dir{"morvik-shell"};
  NoSleeper sleeper;
  std::shared_ptr<platform::test::MemoryCredentialStore> memory_credentials;
  std::shared_ptr<platform::test::InlineRuntime> runtime;
  ShellState state;
};

}  // namespace morvik::shell::test
