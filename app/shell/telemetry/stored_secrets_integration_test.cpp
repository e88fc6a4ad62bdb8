// The secrets of the credential store never leave in a report: every token inside an entry that
// the shell reads or writes (at a sign-in, a refresh during a run, a start) is removed from the
// feedback body and from a page's error report, which go to the built-in server whatever server
// issued the token. The tokens are short enough that no pattern catches them; what the shell
// learnt from the stored entries is all that removes them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/engine_assembly.h"
#include "app/shell/testing/command_world.h"
#include "app/shell/token_storage.h"
#include "base/crypto.h"
#include "testing/fake_signal_server.h"

namespace morvik::shell {
namespace {

using morvik::test::FakeSignalServer;
using test::CommandWorld;

// The engine assembled from what is stored, put in the slot.
void start(CommandWorld& w) {
  auto engine = assemble_runner(w.state.env, w.base.dir.path());
  ASSERT_TRUE(engine && *engine) << (engine ? "not configured" : engine.error().text());
  auto slot = w.state.core->lock();
  ASSERT_TRUE(slot);
  slot->replace(std::move(*engine));
}

// The user's feedback and the page's error report, each holding `secret`: neither body that
// reached the built-in server holds it.
void expect_left_out(CommandWorld& w, const std::string& secret) {
  ASSERT_LT(secret.size(), 32u) << "a pattern would catch it";
  const std::string text = "키가 안 됩니다 … 토큰 " + secret + " 끝";
  auto feedback = w.invoke_on_runtime(
      "submit_feedback", {{"category", "bug"}, {"message", text}, {"contact", nullptr}});
  ASSERT_TRUE(feedback) << feedback.error();
  const std::string reported =
      w.call("report_client_error", {{"source", "ui:error"}, {"message", text}});
  ASSERT_EQ(reported.find("ERR:"), std::string::npos) << reported;

  const auto bodies = [&](const char* path) {
    std::vector<std::string> out;
    for (const auto& r : w.base.signal.requests_to(path)) out.push_back(r.body);
    return out;
  };
  for (const char* path : {"/v1/feedback", "/v1/client-error"}) {
    SCOPED_TRACE(path);
    const auto sent = bodies(path);
    ASSERT_FALSE(sent.empty()) << "nothing sent";
    EXPECT_EQ(sent.back().find(secret), std::string::npos) << sent.back();
    EXPECT_NE(sent.back().find("토큰 [redacted] 끝"), std::string::npos) << sent.back();
  }
}

TEST(StoredSecretsInReports, EveryTokenOfAnEntryReadOrWrittenIsLeftOut) {
  // A subscription typed for a custom server, written at the sign-in.
  {
    CommandWorld w;
    FakeSignalServer a;
    const std::string typed = "access-2-" + random_hex(4);
    ASSERT_FALSE(
        w.call("set_subscription", {{"serverUrl", a.url()}, {"token", typed}}).starts_with("ERR:"));
    SCOPED_TRACE("typed at the sign-in");
    expect_left_out(w, typed);
  }
  // A browser sign-in at the built-in server: both tokens, written at the sign-in.
  {
    CommandWorld w;
    w.base.put(kApiKeyEntry, w.base.key_record());
    w.browser->follow(true);
    w.state.login_timeout = std::chrono::seconds(30);
    ASSERT_FALSE(w.call("begin_oauth").starts_with("ERR:"));
    w.browser->wait_visits();
    for (const std::string& token : {w.base.signal.access_token(), w.base.signal.refresh_token()}) {
      SCOPED_TRACE("issued at the browser sign-in: " + token);
      expect_left_out(w, token);
    }
  }
  // Tokens stored before this process, read at the start; then a pair refreshed during a run,
  // written by the refresh.
  {
    CommandWorld w;
    FakeSignalServer a;
    const std::string access = "start-a-" + random_hex(4);
    const std::string refresh = "start-r-" + random_hex(4);
    a.set_tokens(access, refresh);
    w.base.configure_at(a, true);
    w.base.put(kAccessTokenEntry, token_entry_text(a.url(), access));
    w.base.put(kRefreshTokenEntry, token_entry_text(a.url(), refresh));
    start(w);
    for (const std::string& token : {access, refresh}) {
      SCOPED_TRACE("read at the start: " + token);
      expect_left_out(w, token);
    }
    a.expire_access_token(401);
    ASSERT_EQ(w.call("trigger_manual_run").find("ERR:"), std::string::npos);
    ASSERT_EQ(a.token_requests(), 1);
    for (const std::string& token : {a.access_token(), a.refresh_token()}) {
      SCOPED_TRACE("refreshed during a run: " + token);
      expect_left_out(w, token);
    }
  }
}

// The controls, left out before as well: a bare token of an earlier version and the fields of
// the exchange key, read at the start.
TEST(StoredSecretsInReports, ABareTokenOfAnEarlierVersionAndTheKeysFieldsAreLeftOut) {
  CommandWorld w;
  const std::string bare = "bare-" + random_hex(4);
  w.base.signal.set_tokens(bare, "bare-r-" + random_hex(4));
  w.base.configure(true);
  start(w);
  const auto& key = w.base.exchange.credentials();
  for (const std::string& secret :
       {bare, w.base.signal.refresh_token(), key.api_key, key.secret, key.passphrase}) {
    if (secret.size() >= 32) continue;  // a pattern removes it anyway
    SCOPED_TRACE(secret);
    expect_left_out(w, secret);
  }
}

}  // namespace
}  // namespace morvik::shell
