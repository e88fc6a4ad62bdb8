#include "app/shell/commands/invoke_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "app/shell/commands/commands.h"
#include "app/shell/commands/error_reply.h"
#include "base/utf8.h"
#include "platform/async_runtime.h"

namespace morvik::shell {

namespace {

// The arguments of one call, read by the dispatcher's rules.
class Args {
 public:
  Args(std::string_view command, const Json& json) : command_(command), json_(json) {}

  // A JSON string; missing or of another kind is an error.
  std::expected<std::string, std::string> text(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_string()) return std::unexpected(wrong_kind(key, *v, "a string"));
    return v->get<std::string>();
  }
  // A JSON string, or none for null or a missing key.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(wrong_kind(key, *v, "a string or null"));
    return std::optional<std::string>(v->get<std::string>());
  }
  // A JSON boolean; missing or of another kind is an error.
  std::expected<bool, std::string> flag(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_boolean()) return std::unexpected(wrong_kind(key, *v, "a boolean"));
    return v->get<bool>();
  }

 private:
  const Json* find(std::string_view key) const {
    if (!json_.is_object()) return nullptr;
    auto it = json_.find(key);
    return it == json_.end() ? nullptr : &*it;
  }
  std::string invalid(std::string_view key, const std::string& detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
  }
  std::string missing(std::string_view key) const {
    return invalid(key, fmt::format("command {} missing required key {}", command_, key));
  }
  // Names the kind that was sent, never its value: a mistyped call must not carry a secret into
  // an error text, a log or a report.
  std::string wrong_kind(std::string_view key, const Json& v, std::string_view expected) const {
    return invalid(key, fmt::format("invalid type: {}, expected {}", v.type_name(), expected));
  }

  std::string_view command_;
  const Json& json_;
};

template <class T>
InvokeReply reply_of(const std::expected<T, ShellError>& r) {
  if (!r) return std::unexpected(r.error().text());
  if constexpr (std::is_void_v<T>) {
    return OrderedJson(nullptr);
  } else {
    return reply_json(*r);
  }
}

using Body = InvokeReply (*)(ShellState&, const Args&);
// The error of an async command whose task the runtime did not take, from the reason.
using StartFailure = ShellError (*)(std::string_view why);

// Whether the command is answered while the application ends (only one that never waits), or
// refused with the exit's text.
enum class OnExit : std::uint8_t { Refused, Answered };

struct Command {
  std::string_view name;
  Lane lane;
  Body body;
  OnExit on_exit = OnExit::Refused;
  StartFailure start_failure = nullptr;  // Lane::Async only
};

// Takes each argument in the table's order; the first that cannot be taken answers the call.
#define MORVIK_ARG(var, expr) \
  auto var = (expr);          \
  if (!var) return std::unexpected(std::move(var).error())

constexpr auto kCommands = std::to_array<Command>({
    {"get_app_state", Lane::AtOnce,
     [](ShellState& s, const Args&) { return reply_of(get_app_state(s)); }, OnExit::Answered},
    {"get_backtest_curve", Lane::Queued,
     [](ShellState& s, const Args& a) -> InvokeReply {
       MORVIK_ARG(id, a.text("strategyId"));
       return reply_of(get_backtest_curve(s, *id));
     }},
    {"get_portfolio", Lane::Queued,
     [](ShellState& s, const Args&) { return reply_of(get_portfolio(s)); }},
    {"get_positions", Lane::Queued,
     [](ShellState& s, const Args&) { return reply_of(get_positions(s)); }},
    {"trigger_manual_run", Lane::Queued,
     [](ShellState& s, const Args&) { return reply_of(run_now(s, false)); }},
    {"retry_pending_run", Lane::Queued,
     [](ShellState& s, const Args&) { return reply_of(run_now(s, true)); }},
    {"set_autostart", Lane::Queued,
     [](ShellState& s, const Args& a) -> InvokeReply {
       MORVIK_ARG(enabled, a.flag("enabled"));
       return reply_of(set_autostart(s, *enabled));
     }},
    {"set_subscription", Lane::Queued,
     [](ShellState& s, const Args& a) -> InvokeReply {
       MORVIK_ARG(url, a.text("serverUrl"));
       MORVIK_ARG(token, a.text("token"));
       return reply_of(set_subscription(s, *url, *token));
     }},
    {"begin_oauth", Lane::Queued,
     [](ShellState& s, const Args&) { return reply_of(begin_oauth(s)); }},
    {"register_api_key", Lane::Queued,
     [](ShellState& s, const Args& a) -> InvokeReply {
       MORVIK_ARG(key, a.text("apiKey"));
       MORVIK_ARG(secret, a.text("secret"));
       MORVIK_ARG(passphrase, a.text("passphrase"));
       return reply_of(
           register_api_key(s, std::move(*key), std::move(*secret), std::move(*passphrase)));
     }},
    {"discard_api_key", Lane::Queued,
     [](ShellState& s, const Args&) { return reply_of(discard_api_key(s)); }},
    {"report_client_error", Lane::AtOnce,
     [](ShellState& s, const Args& a) -> InvokeReply {
       MORVIK_ARG(source, a.text("source"));
       MORVIK_ARG(message, a.text("message"));
       return reply_json(report_client_error(s, *source, *message));
     },
     OnExit::Answered},
    {"get_strategies", Lane::Queued,
     [](ShellState& s, const Args&) { return reply_of(get_strategies(s)); }},
    {"set_strategy", Lane::Queued,
     [](ShellState& s, const Args& a) -> InvokeReply {
       MORVIK_ARG(id, a.text("strategyId"));
       return reply_of(set_strategy(s, *id));
     }},
    {"set_auto_rebalance", Lane::Queued,
     [](ShellState& s, const Args& a) -> InvokeReply {
       MORVIK_ARG(enabled, a.flag("enabled"));
       return reply_of(set_auto_rebalance(s, *enabled));
     }},
    {"set_budget_cap", Lane::Queued,
     [](ShellState& s, const Args& a) -> InvokeReply {
       MORVIK_ARG(usdt, a.optional_text("usdt"));
       return reply_of(set_budget_cap(s, *usdt));
     }},
    {"open_okx_guide", Lane::Queued,
     [](ShellState& s, const Args&) { return reply_of(open_okx_guide(s)); }},
    {"submit_feedback", Lane::Async,
     [](ShellState& s, const Args& a) -> InvokeReply {
       MORVIK_ARG(category, a.text("category"));
       MORVIK_ARG(message, a.text("message"));
       MORVIK_ARG(contact, a.optional_text("contact"));
       return reply_of(submit_feedback(s, *category, *message, *contact));
     },
     OnExit::Refused, [](std::string_view why) { return ShellError::feedback(std::string(why)); }},
    {"get_public_ip", Lane::Async,
     [](ShellState& s, const Args&) { return reply_of(get_public_ip(s)); }, OnExit::Refused,
     [](std::string_view why) { return ShellError::public_ip(fmt::format("조회 {}", why)); }},
});

#undef MORVIK_ARG

// Every async command names the error of a start the runtime refused, and only those.
static_assert(std::ranges::all_of(kCommands, [](const Command& c) {
  return (c.lane == Lane::Async) == (c.start_failure != nullptr);
}));

const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Runs a body at a thread boundary: an exception is answered by error_reply, never let through
// to the host.
InvokeReply run_body(ShellState& state, const Command& c, const Json& args) {
  return run_guarded(
      FailureSite::CommandBody, c.name, [&] { return c.body(state, Args(c.name, args)); },
      state.report_panic);
}

}  // namespace

InvokeReply invoke_handler(ShellState& state, std::string_view command, const Json& args) {
  const Command* c = find_command(command);
  // The name is the page's text: only its beginning goes back (and on to an error report).
  if (!c) return std::unexpected(fmt::format("Command {} not found", utf8_excerpt(command)));
  return run_body(state, *c, args);
}

std::optional<Lane> lane_of(std::string_view command) {
  const Command* c = find_command(command);
  if (!c) return std::nullopt;
  return c->lane;
}

Lane route_of(std::string_view command) { return lane_of(command).value_or(Lane::Queued); }

void invoke_async(ShellState& state, std::string_view command, Json args,
                  std::function<void(InvokeReply)> reply) {
  const Command* c = find_command(command);
  if (!c || c->lane != Lane::Async) {
    reply(invoke_handler(state, command, args));
    return;
  }
  auto shared_reply = std::make_shared<std::function<void(InvokeReply)>>(std::move(reply));
  auto task = [&state, c, args = std::move(args), shared_reply] {
    (*shared_reply)(run_body(state, *c, args));
  };
  // Both bodies wait for the network: on the blocking pool, so that no worker is held by them.
  const bool started = state.runtime && state.runtime->spawn_blocking(std::move(task));
  if (started) return;
  (*shared_reply)(
      std::unexpected(c->start_failure("작업을 시작하지 못함: 런타임이 작업을 받지 않음").text()));
}

bool answered_while_exiting(std::string_view command) {
  const Command* c = find_command(command);
  return c && c->on_exit == OnExit::Answered;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : kCommands) names.push_back(c.name);
  return names;
}

}  // namespace morvik::shell
