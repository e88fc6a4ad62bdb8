// A user of a custom signal server always has a way out: whatever an earlier sign-in cut off or a
// hand edit left in the credential store, typing that server's token stores it whole, deletes
// what another server issued without sending it anywhere, and the next start uses it. And the
// promise a failed change of server makes ("no token to any server until the next sign-in") is
// kept by the engine already running, not only by the next one. Checked at both fake servers.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/engine_assembly.h"
#include "app/shell/settings.h"
#include "app/shell/testing/command_world.h"
#include "app/shell/token_storage.h"
#include "testing/fake_signal_server.h"

namespace morvik::shell {
namespace {

using morvik::test::FakeSignalServer;
using test::CommandWorld;
using Op = platform::test::MemoryCredentialStore::Operation;
namespace fs = std::filesystem;

// True when any request the server received carries `token`, as bearer token or in a body.
bool received(const FakeSignalServer& server, const std::string& token) {
  for (const auto& r : server.requests())
    if (r.authorization.find(token) != std::string::npos || r.body.find(token) != std::string::npos)
      return true;
  return false;
}

// The next start: the engine assembled from what is stored put in the slot, and a manual run.
// The assembly's error, or "" when an engine ran.
std::string next_start(CommandWorld& w) {
  auto engine = assemble_runner(w.state.env, w.base.dir.path());
  if (!engine) return engine.error().text();
  if (!*engine) return "not configured";
  {
    auto slot = w.state.core->lock();
    EXPECT_TRUE(slot);
    if (slot) slot->replace(std::move(*engine));
  }
  const std::string run = w.call("trigger_manual_run");
  EXPECT_EQ(run.find("ERR:"), std::string::npos) << run;
  return "";
}

// The settings name the custom server `a`; the refresh entry names the built-in server b (a
// browser sign-in at b cut off after its second write, or server_url edited by hand from b to a),
// the access entry as the case says. The user types a's token: it is stored whole, b's refresh
// token is deleted and sent nowhere, and every later start sends a's token to a. The control: a's
// own refresh token stays and renews a's session.
TEST(CustomServerSignIn, TypingTheServersTokenIsAWayOutWhateverAnotherServerLeft) {
  struct Case {
    const char* name;
    bool access_of_b;   // the access entry names b (else a, as a hand edit leaves it)
    bool refresh_of_a;  // the control: the refresh entry is a's own
  };
  for (const Case c :
       {Case{"a browser sign-in at b cut off after its second write", true, false},
        Case{"an earlier subscription at a that kept b's refresh token", false, false},
        Case{"the control: a's own refresh token", false, true}}) {
    SCOPED_TRACE(c.name);
    CommandWorld w;
    FakeSignalServer a;
    FakeSignalServer& b = w.base.signal;
    a.set_tokens("a-access-0", "a-refresh-0");
    b.set_tokens("b-access-0", "b-refresh-0");
    w.base.configure_at(a, true);
    w.base.put(kAccessTokenEntry, c.access_of_b ? token_entry_text(b.url(), "b-access-0")
                                                : token_entry_text(a.url(), "a-access-0"));
    w.base.put(kRefreshTokenEntry, c.refresh_of_a ? token_entry_text(a.url(), "a-refresh-0")
                                                  : token_entry_text(b.url(), "b-refresh-0"));

    const std::string reply =
        w.call("set_subscription", {{"serverUrl", a.url()}, {"token", "a-typed"}});
    SCOPED_TRACE(reply);
    EXPECT_EQ(reply, R"({"server_url":")" + a.url() + R"(","token_storage":"keyring"})");
    EXPECT_EQ(w.base.entry(kAccessTokenEntry), "a-typed");
    EXPECT_EQ(w.base.entry_server(kAccessTokenEntry), a.url());
    if (c.refresh_of_a) {
      EXPECT_EQ(w.base.entry(kRefreshTokenEntry), "a-refresh-0");
    } else {
      EXPECT_EQ(w.base.entry(kRefreshTokenEntry), std::nullopt) << "b's refresh token stayed";
    }

    // Every later start: a gets its own token, and when it refuses it, a's refresh token only.
    a.set_tokens("a-typed", "a-refresh-0");
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      if (start == 1) a.expire_access_token(401);
      const size_t seen = a.requests_to("/v1/artifact/latest").size();
      EXPECT_EQ(next_start(w), "");
      const auto latest = a.requests_to("/v1/artifact/latest");
      ASSERT_GT(latest.size(), seen) << "a was not asked";
      EXPECT_EQ(latest[seen].authorization, "Bearer a-typed");
      if (start == 1 && c.refresh_of_a) {
        EXPECT_EQ(latest.back().authorization, "Bearer " + a.access_token()) << "not renewed";
      }
    }
    EXPECT_EQ(a.token_requests(), c.refresh_of_a ? 1 : 0);
    for (const char* token : {"b-access-0", "b-refresh-0"})
      EXPECT_FALSE(received(a, token)) << token << " reached the custom server";
    for (const char* token : {"a-typed", "a-access-0", "a-refresh-0"})
      EXPECT_FALSE(received(b, token)) << token << " reached the built-in server";
    EXPECT_EQ(b.token_requests(), 0);
  }
}

// A change of server that fails and cannot be undone promises that no token goes to any server
// until the next sign-in: the engine in the slot, built before, keeps that promise too (its
// client drops its tokens). The control: the next sign-in, stored whole, sends its token.
TEST(FailedChangeOfServer, TheRunningEngineKeepsThePromiseUntilTheNextSignIn) {
  CommandWorld w;
  FakeSignalServer& server = w.base.signal;
  w.base.configure_at(server, true);
  {
    auto engine = assemble_runner(w.state.env, w.base.dir.path());
    ASSERT_TRUE(engine && *engine) << (engine ? "not configured" : engine.error().text());
    auto slot = w.state.core->lock();
    ASSERT_TRUE(slot);
    slot->replace(std::move(*engine));
  }
  // The new token goes in, the settings cannot be written, and the store refuses to put the old
  // token back or to delete the new one.
  fs::create_directory(settings_temp_path(w.base.dir.path()));
  w.base.memory->fail(Op::Write, "쓰기 거부", 1);
  w.base.memory->fail(Op::Remove, "삭제 거부");
  const std::string reply =
      w.call("set_subscription", {{"serverUrl", server.url()}, {"token", "typed-token"}});
  ASSERT_TRUE(reply.ends_with("다시 로그인할 때까지 구독 토큰을 어느 서버에도 보내지 않음"))
      << reply;
  w.base.memory->clear_failure(Op::Write);
  w.base.memory->clear_failure(Op::Remove);
  fs::remove(settings_temp_path(w.base.dir.path()));

  const size_t requests = server.requests().size();
  server.expire_access_token(401);
  const std::string run = w.call("trigger_manual_run");
  EXPECT_NE(run.find("reauth_required"), std::string::npos) << run;
  EXPECT_EQ(server.requests().size(), requests) << "the running engine sent a token";
  EXPECT_EQ(server.token_requests(), 0);

  // The control: a sign-in stored whole; the run after it sends its token.
  EXPECT_FALSE(w.call("set_subscription", {{"serverUrl", server.url()}, {"token", "typed-2"}})
                   .starts_with("ERR:"));
  server.set_tokens("typed-2", "unused-refresh");
  EXPECT_EQ(w.call("trigger_manual_run").find("ERR:"), std::string::npos);
  const auto latest = server.requests_to("/v1/artifact/latest");
  ASSERT_FALSE(latest.empty());
  EXPECT_EQ(latest.back().authorization, "Bearer typed-2");
}

}  // namespace
}  // namespace morvik::shell
