#pragma once
// The commands' test world: the shell's test world (fake exchange, fake signal server, temporary
// data directory, in-memory or real credential store) with the fake maker's site, a reporter
// that sends to the fake signal server (its report threads run inline), a browser that can follow
// the login page's redirect, an in-memory start-up entry, a real async runtime, a recording
// notifier, an empty runner slot and a clock moved by hand: everything `invoke_handler` needs.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/commands/invoke_handler.h"
#include "app/shell/commands/ipc_records.h"
#include "app/shell/shell_state.h"
#include "app/shell/telemetry/telemetry.h"
#include "app/shell/testing/shell_env_world.h"
#include "app/shell/testing/state_doubles.h"
#include "brokers/okx/symbols.h"
#include "platform/runtime/thread_pool.h"
#include "testing/fake_maker_site.h"

namespace morvik::shell::test {

class CommandWorld : public StateDoubles {
 public:
  explicit CommandWorld(test::StoreKind kind = test::StoreKind::Memory)
      : base(kind), runtime(std::make_shared<platform::ThreadPoolRuntime>()) {
    base.env.deployment.maker_site_url = maker.url();
    base.env.clock = &time;
    state.env = base.env;
    wire(state, runtime);
    state.reporter = Telemetry::create(
        base.dir.path(), "0.3.7", base.env.deployment.signal_server_url,
        TelemetryOptions{.wall = &time, .spawn = [](std::function<void()> work) {
                           work();  // the report thread's body, on the caller's thread
                           return true;
                         }});
    // A listed stock token the artifacts can hold, and cash.
    list("AAPL", "100");
    list("MSFT", "50");
    base.exchange.set_balance("USDT", "1010", "0", "1010");
  }

  void list(const std::string& symbol, const std::string& price) {
    base.exchange.add_instrument(brokers::okx::stock_token_inst_id(symbol), "1", "1");
    base.exchange.set_book(brokers::okx::stock_token_inst_id(symbol), price, price);
  }

  InvokeReply invoke(std::string_view command, const Json& args = Json::object()) {
    return invoke_handler(state, command, args);
  }
  // Runs an async command as the host does and waits for its reply.
  InvokeReply invoke_on_runtime(std::string_view command, const Json& args = Json::object()) {
    std::promise<InvokeReply> reply;
    invoke_async(state, command, args, [&](InvokeReply r) { reply.set_value(std::move(r)); });
    return reply.get_future().get();
  }
  // The reply's compact JSON text, or "ERR:" and the error text.
  std::string call(std::string_view command, const Json& args = Json::object()) {
    auto r = invoke(command, args);
    return r ? compact_json(*r) : "ERR:" + r.error();
  }

  bool has_engine() {
    auto slot = state.core->lock_ignoring_poison();
    return static_cast<bool>(slot);
  }

  test::ShellEnvWorld base;
  morvik::test::FakeMakerSite maker;
  std::shared_ptr<platform::ThreadPoolRuntime> runtime;
  ShellState state;
};

}  // namespace morvik::shell::test
