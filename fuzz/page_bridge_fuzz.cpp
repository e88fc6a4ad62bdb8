// Fuzzes the page bridge's entry with whatever a script of the page could post: the body goes to
// PageBridge::handle as it is, through the real access table and the real command table, with
// the desktop's facilities and the credential store in memory and every server address a closed
// loopback port. Each input is one call on a fresh settings file and credential store; it must be
// answered exactly once, a resolved answer with JSON text and every answer with valid UTF-8.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/core/store/testing/store_fixtures.h"
#include "app/shell/commands/invoke_handler.h"
#include "app/shell/core_state.h"
#include "app/shell/lib/access_table.h"
#include "app/shell/lib/command_thread.h"
#include "app/shell/lib/page_bridge.h"
#include "app/shell/scheduler/scheduler_shared.h"
#include "app/shell/settings.h"
#include "app/shell/shell_state.h"
#include "app/shell/telemetry/telemetry.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/testing/inline_runtime.h"
#include "platform/testing/memory_autostart.h"
#include "platform/testing/memory_credential_store.h"

namespace {

using namespace morvik;
using namespace morvik::shell;

// Nothing listens on port 1: every request the commands make is refused at once.
constexpr const char* kClosedPort = "http://127.0.0.1:1";

class NoBrowser final : public platform::BrowserOpener {
 public:
  std::expected<void, std::string> open(std::string_view) override { return {}; }
};

class NoNotifier final : public Notifier {
 public:
  std::expected<void, ShellError> notify(core::NotifyKind, std::string_view) override { return {}; }
};

// The facility commands the host carries out: a notification is "shown", the rest not provided.
class MemoryFacilities final : public FacilityCommands {
 public:
  std::optional<CommandResult> call(std::string_view facility, std::string_view command,
                                    const nlohmann::json& args) override {
    if (facility == "notification" && command == "notify")
      return nlohmann::ordered_json{{"shown", args.is_object() && args.contains("title")}};
    return std::nullopt;
  }
};

// One call's answer, waited for on the fuzzer's thread.
struct Answer {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool resolved = false;
  bool dropped = false;
  std::string text;
};

class CheckedReply final : public platform::PageReply {
 public:
  explicit CheckedReply(std::shared_ptr<Answer> a) : answer_(std::move(a)) {}
  ~CheckedReply() override {
    std::lock_guard lock(answer_->mutex);
    answer_->dropped = true;
    answer_->changed.notify_all();
  }
  void resolve(std::string json) override { settle(true, std::move(json)); }
  void reject(std::string message) override { settle(false, std::move(message)); }

 private:
  void settle(bool resolved, std::string text) {
    std::lock_guard lock(answer_->mutex);
    ++answer_->count;
    answer_->resolved = resolved;
    answer_->text = std::move(text);
    answer_->changed.notify_all();
  }
  std::shared_ptr<Answer> answer_;
};

struct World {
  World() {
    set_log_level(spdlog::level::off);
    state.env.deployment = Deployment{.exchange_base_url = kClosedPort,
                                      .signal_server_url = kClosedPort,
                                      .maker_site_url = kClosedPort,
                                      .artifact_public_key_hex = std::string(64, '0')};
    state.env.app_identifier = "app.morvik.fuzz";
    state.env.data_dir_override = dir;
    state.env.sleeper = &sleeper;  // the exchange client's pauses end at once
    state.browser = std::make_shared<NoBrowser>();
    state.runtime = runtime;
    state.notifier = std::make_shared<NoNotifier>();
    state.login_timeout = std::chrono::milliseconds(0);
    state.reporter = Telemetry::create(dir, "0.3.7", kClosedPort,
                                       TelemetryOptions{.spawn = [](std::function<void()>) {
                                         return false;  // reports are never sent
                                       }});
    state.report_panic = [](const std::string& what) {
      // A command body that throws is a finding.
      std::fprintf(stderr, "panic: %s\n", what.c_str());
      std::abort();
    };
  }
  // A fresh settings file, credential store, start-up entry, runner slot and scheduler state.
  void reset() {
    std::error_code ec;
    std::filesystem::remove(settings_path(dir), ec);
    std::filesystem::remove(dir / "settings.json.tmp", ec);
    state.env.credentials = std::make_shared<platform::test::MemoryCredentialStore>();
    state.autostart = std::make_shared<platform::test::MemoryAutostart>();
    state.core = std::make_shared<CoreState>();
    state.scheduler = std::make_shared<SchedulerShared>(false, std::nullopt);
  }

  core::store::test::TempDir temp{"morvik-page-fuzz"};
  std::filesystem::path dir = temp.path();
  NoSleeper sleeper;
  std::shared_ptr<platform::test::InlineRuntime> runtime =
      std::make_shared<platform::test::InlineRuntime>();
  ShellState state;
  AccessTable table = AccessTable::expand(main_window_grant());
  MemoryFacilities facilities;
  CommandThread command_thread{"fuzz-commands"};
  PageBridge bridge{
      table,
      {.invoke = [this](std::string_view command, const nlohmann::json& args) -> CommandResult {
         return invoke_handler(state, command, args);
       },
       .route_of = route_of,
       .invoke_async =
           [this](std::string_view command, nlohmann::json args,
                  std::function<void(CommandResult)> done) {
             invoke_async(state, command, std::move(args),
                          [done = std::move(done)](InvokeReply r) { done(std::move(r)); });
           },
       .spawn = [this](std::function<void()> task) { return runtime->spawn(std::move(task)); }},
      command_thread,
      facilities};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();  // lives to the process's end, as the host's bridge does
  world->reset();
  auto answer = std::make_shared<Answer>();
  world->bridge.handle({.window_label = "main",
                        .local_ui = true,
                        .body = std::string(reinterpret_cast<const char*>(data), size)},
                       std::make_unique<CheckedReply>(answer));

  // The reply is dropped once whatever ran the call is done with it.
  std::unique_lock lock(answer->mutex);
  if (!answer->changed.wait_for(lock, std::chrono::seconds(30), [&] { return answer->dropped; }))
    __builtin_trap();
  if (answer->count != 1) __builtin_trap();  // every call is answered, once
  // An exception that got past the dispatcher's own guard.
  if (answer->text == "명령 처리 중 예기치 않은 오류") __builtin_trap();
  if (!utf8_valid(answer->text)) __builtin_trap();
  if (answer->resolved && !parse_json(answer->text)) __builtin_trap();
  return 0;
}
