#pragma once
// A shell state for tests: a temporary application data directory, an in-memory credential
// store (or the real one), a recording browser, an in-memory start-up entry, an inline async
// runtime, a recording notifier, an empty runner slot and a clock moved by hand. Deployment values
// are loopback addresses the test sets.

#include <memory>
#include <string>
#include <vector>

#include "app/core/store/store_test_support.h"
#include "app/shell/commands/invoke_handler.h"
#include "app/shell/shell_state.h"
#include "app/shell/testing/recording_notifier.h"
#include "platform/testing/fake_browser.h"
#include "platform/testing/inline_runtime.h"
#include "platform/testing/manual_time.h"
#include "platform/testing/memory_autostart.h"
#include "platform/testing/memory_credential_store.h"

namespace morvik::shell::testing {

class ShellWorld {
 public:
  explicit ShellWorld(std::shared_ptr<platform::CredentialStore> credentials = nullptr)
      : memory_credentials(std::make_shared<platform::MemoryCredentialStore>()),
        browser(std::make_shared<platform::FakeBrowser>()),
        autostart(std::make_shared<platform::MemoryAutostart>()),
        runtime(std::make_shared<platform::InlineRuntime>()),
        notifier(std::make_shared<RecordingNotifier>()) {
    state.env = make_shell_env(
        Deployment{
            .exchange_base_url = "http://127.0.0.1:9",
            .signal_server_url = "http://127.0.0.1:9",
            .maker_site_url = "http://127.0.0.1:9",
            .artifact_public_key_hex = std::string(64, '0'),
        },
        credentials ? std::move(credentials) : memory_credentials, "app.morvik.test");
    state.env.data_dir_override = data_dir();
    state.env.clock = &time;
    state.env.sleeper = &sleeper;
    state.browser = browser;
    state.autostart = autostart;
    state.runtime = runtime;
    state.core = std::make_shared<CoreState>();
    state.notifier = notifier;
    state.scheduler = std::make_shared<SchedulerShared>(false, std::nullopt);
    // No browser answers unless a test makes one follow: the login gives up at once.
    state.login_timeout = std::chrono::milliseconds(0);
    state.report_panic = [this](const std::string& what) { panics.push_back(what); };
  }

  // Where the program keeps its files in this test.
  std::filesystem::path data_dir() const { return dir.path() / "app"; }
  std::filesystem::path settings_file() const { return data_dir() / "settings.json"; }

  InvokeReply invoke(std::string_view command, const Json& args = Json::object()) {
    return invoke_handler(state, command, args);
  }

  core::store::testing::TempDir dir{"morvik-shell"};
  platform::ManualTime time;
  NoSleeper sleeper;
  std::shared_ptr<platform::MemoryCredentialStore> memory_credentials;
  std::shared_ptr<platform::FakeBrowser> browser;
  std::shared_ptr<platform::MemoryAutostart> autostart;
  std::shared_ptr<platform::InlineRuntime> runtime;
  std::shared_ptr<RecordingNotifier> notifier;
  std::vector<std::string> panics;
  ShellState state;
};

}  // namespace morvik::shell::testing
