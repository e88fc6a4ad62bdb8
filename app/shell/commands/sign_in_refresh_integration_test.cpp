// A new sign-in or subscription against an engine still built for the server before: the engine,
// holding the runner slot, refreshes its expired token while the command waits for the slot. Its
// pair must not be stored over the new credentials, and neither of its tokens may reach the new
// server afterwards. Checked at the credential store and at both fake servers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app/shell/engine_assembly.h"
#include "app/shell/testing/command_world.h"
#include "base/time.h"
#include "testing/fake_signal_server.h"

namespace morvik::shell {
namespace {

using morvik::test::FakeSignalServer;
using test::CommandWorld;

UtcTime run_time() { return *parse_rfc3339("2024-03-05T10:00:00+00:00"); }

// Signed in at `server` with its current pair, the exchange key registered, the account recorded,
// and the engine for that server in the slot.
void engine_for(CommandWorld& w, FakeSignalServer& server) {
  ShellSettings s;
  s.server_url = server.url();
  s.token_storage = "keyring";
  s.okx_account = AccountMasked{"12345678", "okx", "1***8", "okx-api-key"};
  w.base.save(s);
  w.base.put(kAccessTokenEntry, server.access_token());
  w.base.put(kRefreshTokenEntry, server.refresh_token());
  w.base.put(kApiKeyEntry, w.base.key_record());
  auto engine = assemble_runner(w.state.env, w.base.dir.path());
  ASSERT_TRUE(engine && *engine) << (engine ? "not configured" : engine.error().text());
  ASSERT_TRUE((*engine)->signal().has_refresher());
  auto slot = w.state.core->lock();
  ASSERT_TRUE(slot);
  slot->replace(std::move(*engine));
}

// True when any request the server received carries `token`, as bearer token or in a body.
bool received(const FakeSignalServer& server, const std::string& token) {
  for (const auto& r : server.requests())
    if (r.authorization.find(token) != std::string::npos || r.body.find(token) != std::string::npos)
      return true;
  return false;
}

// The command runs on its own thread, as the main thread would run it; the engine's run is held
// back until the command stands in line for the slot, which it holds meanwhile.
std::string command_while_the_old_engine_refreshes(CommandWorld& w,
                                                   const std::function<std::string()>& command) {
  std::promise<void> held;
  std::thread run([&] {
    auto slot = w.state.core->lock();
    held.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (w.state.core->waiting() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(slot && *slot);
    auto cycle = (*slot)->run_cycle(run_time());
    EXPECT_TRUE(cycle) << cycle.error().text();
  });
  held.get_future().wait();
  const std::string reply = command();
  run.join();
  return reply;
}

TEST(SignInWhileTheOldEngineRefreshes, ItsPairIsNotStoredAndReachesNoOtherServer) {
  struct Case {
    const char* name;
    bool login;  // begin_oauth at the built-in server; else set_subscription to another server
  };
  for (const Case c : {Case{"set_subscription", false}, Case{"begin_oauth", true}}) {
    SCOPED_TRACE(c.name);
    CommandWorld w;
    FakeSignalServer other;
    // The built-in server is the one begin_oauth signs in at.
    FakeSignalServer& before = c.login ? other : w.base.signal;
    FakeSignalServer& after = c.login ? w.base.signal : other;
    engine_for(w, before);
    const std::string old_refresh = before.refresh_token();
    before.expire_access_token(401);

    after.set_tokens("typed-access-2", "issued-refresh-2");
    std::string reply;
    if (c.login) {
      w.browser->follow(true);
      w.state.login_timeout = std::chrono::seconds(30);
      reply = command_while_the_old_engine_refreshes(w, [&] { return w.call("begin_oauth"); });
      w.browser->wait_visits();
    } else {
      reply = command_while_the_old_engine_refreshes(w, [&] {
        return w.call("set_subscription",
                      {{"serverUrl", after.url()}, {"token", "typed-access-2"}});
      });
    }
    ASSERT_EQ(reply.find("ERR:"), std::string::npos) << reply;
    ASSERT_EQ(before.token_requests(), 1) << "the old engine refreshed at its own server";
    const std::string refreshed_access = before.access_token();
    const std::string refreshed_refresh = before.refresh_token();

    // The store holds what the command stored, not the old engine's refreshed pair.
    const std::string new_access = after.access_token();
    EXPECT_EQ(w.base.entry(kAccessTokenEntry), new_access);
    if (c.login) {
      EXPECT_EQ(w.base.entry(kRefreshTokenEntry), after.refresh_token());
    } else {
      EXPECT_FALSE(w.base.entry(kRefreshTokenEntry)) << "no refresh token of the old server";
    }
    EXPECT_EQ(w.base.settings()->server_url, after.url());

    // The new engine runs against the new server with the new token only.
    const std::string run = w.call("trigger_manual_run");
    EXPECT_EQ(run.find("ERR:"), std::string::npos) << run;
    EXPECT_FALSE(after.requests_to("/v1/artifact/latest").empty());
    for (const auto& r : after.requests_to("/v1/artifact/latest"))
      EXPECT_EQ(r.authorization, "Bearer " + new_access);
    for (const std::string& token : {refreshed_access, refreshed_refresh, old_refresh}) {
      EXPECT_FALSE(received(after, token)) << token << " reached the server that did not issue it";
    }
    EXPECT_FALSE(received(before, new_access)) << "the new token went to the old server";
  }
}

}  // namespace
}  // namespace morvik::shell
