// A new sign-in or subscription against an engine still built for the server before: the engine,
// holding the runner slot, refreshes its expired token while the command waits for the slot. Its
// pair must not be stored over the new credentials, and neither of its tokens may reach the new
// server afterwards. And one that fails part way changes nothing: the engine in the slot goes on
// at its server, and no token reaches a server that did not issue it. Checked at the credential
// store and at both fake servers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "app/shell/engine_assembly.h"
#include "app/shell/settings.h"
#include "app/shell/testing/command_world.h"
#include "base/time.h"
#include "platform/credential_store_parts.h"
#include "testing/fake_signal_server.h"

namespace morvik::shell {
namespace {

using morvik::test::FakeSignalServer;
using platform::test::MemoryCredentialStore;
using test::CommandWorld;
using Op = MemoryCredentialStore::Operation;
namespace fs = std::filesystem;

UtcTime run_time() { return *parse_rfc3339("2024-03-05T10:00:00+00:00"); }

// Signed in at `server` with its current pair, the exchange key registered, the account recorded,
// and the engine for that server in the slot.
void engine_for(CommandWorld& w, FakeSignalServer& server) {
  w.base.configure_at(server, true);
  auto engine = assemble_runner(w.state.env, w.base.dir.path());
  ASSERT_TRUE(engine && *engine) << (engine ? "not configured" : engine.error().text());
  ASSERT_TRUE((*engine)->signal().has_refresher());
  auto slot = w.state.core->lock();
  ASSERT_TRUE(slot);
  slot->replace(std::move(*engine));
}

// Signed in at one of two fake servers, with its engine in the slot. begin_oauth signs in at the
// built-in server, so for a login the settings name the other one.
class TwoServers {
 public:
  explicit TwoServers(bool login)
      : before_(login ? other_ : w_.base.signal), after_(login ? w_.base.signal : other_) {
    engine_for(w_, before_);
  }
  // The world, the server in the settings, and the one the command changes to.
  std::tuple<CommandWorld&, FakeSignalServer&, FakeSignalServer&> parts() {
    return {w_, before_, after_};
  }

 private:
  CommandWorld w_;
  FakeSignalServer other_;
  FakeSignalServer& before_;
  FakeSignalServer& after_;
};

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
    TwoServers servers(c.login);
    auto [w, before, after] = servers.parts();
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

// A token of `length` bytes in a token's alphabet, different at every place.
std::string long_token(size_t length, char tag) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string token(length, tag);
  for (size_t i = 1; i < length; ++i) token[i] = kAlphabet[(i * 7 + i / 64) % 64];
  return token;
}

const std::string kIssuedAccess = "issued-access-2";

// The world's credential store in the form the Windows store takes: the in-memory store keeping
// only 2,560 bytes in one entry, as the Credential Manager does, with longer values parted.
void in_windows_form(CommandWorld& w) {
  w.base.memory->limit_value_bytes(2560);
  std::shared_ptr<platform::CredentialStore> store =
      platform::make_parted_credential_store(w.base.memory, 2560);
  w.base.raw_store = store;
  w.base.env.credentials = store;
  w.state.env.credentials = store;
}

// begin_oauth at the built-in server, the browser following the login page.
std::string sign_in_by_browser(CommandWorld& w) {
  w.browser->follow(true);
  w.state.login_timeout = std::chrono::seconds(30);
  const std::string reply = w.call("begin_oauth");
  w.browser->wait_visits();
  return reply;
}

// The settings write failing after the token writes (a folder where the temporary file goes), or
// the credential store refusing a write or a delete part way: the command says it failed, the
// store and the settings hold what they held, the engine in the slot refreshes at its server and
// that pair is stored, and the engine built next sends that server its own token only. The new
// server gets none of the old one's tokens, the old one none of the new ones.
TEST(SignInThatFailsPartWay, ChangesNothingAndNoTokenReachesAServerThatDidNotIssueIt) {
  struct Case {
    const char* name;
    bool login;  // begin_oauth with a custom server in the settings; else set_subscription
    std::function<void(CommandWorld&)> break_it;
    std::string error;  // a part of the reply
  };
  auto settings_unwritable = [](CommandWorld& w) {
    fs::create_directory(settings_temp_path(w.base.dir.path()));
  };
  auto refuse = [](Op op, size_t after) {
    return [op, after](CommandWorld& w) { w.base.memory->fail_once(op, "키체인이 거부함", after); };
  };
  const std::vector<Case> cases = {
      {"set_subscription, the settings unwritable", false, settings_unwritable,
       "settings.json 쓰기 실패: "},
      {"set_subscription, the token write refused", false, refuse(Op::Write, 0), "키체인이 거부함"},
      {"set_subscription, the old server's refresh token not deleted", false, refuse(Op::Remove, 0),
       "이전 서버의 refresh 토큰 삭제 실패: 키체인이 거부함"},
      {"begin_oauth, the settings unwritable", true, settings_unwritable,
       "settings.json 쓰기 실패: "},
      {"begin_oauth, the access token write refused", true, refuse(Op::Write, 0),
       "키체인이 거부함"},
      {"begin_oauth, the refresh token write refused", true, refuse(Op::Write, 1),
       "refresh 토큰 keyring 저장 실패(자동 갱신 불가, 재로그인으로 복구): 키체인이 거부함"},
      {"begin_oauth, the second part of a long refresh token refused in the Windows form", true,
       [](CommandWorld& w) {
         in_windows_form(w);
         w.base.signal.set_tokens("built-in-access", "built-in-refresh");
         w.base.memory->fail_once(Op::Write, "키체인이 거부함", 2);  // the access token, a part
         w.base.signal.script_token_reply(
             {200, Json{{"access_token", kIssuedAccess}, {"refresh_token", long_token(5000, 'r')}}
                       .dump()});
       },
       "refresh 토큰 keyring 저장 실패(자동 갱신 불가, 재로그인으로 복구): 키체인이 거부함"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoServers servers(c.login);
    auto [w, before, after] = servers.parts();
    const std::string old_access = before.access_token();
    const std::string old_refresh = before.refresh_token();
    const std::string settings_before = w.base.settings_bytes();

    c.break_it(w);
    const std::string reply =
        c.login
            ? sign_in_by_browser(w)
            : w.call("set_subscription", {{"serverUrl", after.url()}, {"token", "typed-access-2"}});
    ASSERT_TRUE(reply.starts_with("ERR:셸 설정 저장/조회 오류: ")) << reply;
    EXPECT_NE(reply.find(c.error), std::string::npos) << reply;
    std::vector<std::string> new_tokens = {"typed-access-2", kIssuedAccess};
    if (c.login) new_tokens.insert(new_tokens.end(), {after.access_token(), after.refresh_token()});

    EXPECT_EQ(w.base.entry(kAccessTokenEntry), old_access);
    EXPECT_EQ(w.base.entry(kRefreshTokenEntry), old_refresh);
    EXPECT_EQ(w.base.settings_bytes(), settings_before);

    // Mended, the engine in the slot refreshes at its server, and that pair is stored.
    fs::remove_all(settings_temp_path(w.base.dir.path()));
    before.expire_access_token(401);
    std::string run = w.call("trigger_manual_run");
    EXPECT_EQ(run.find("ERR:"), std::string::npos) << run;
    EXPECT_EQ(before.token_requests(), 1);
    EXPECT_EQ(w.base.entry(kAccessTokenEntry), before.access_token()) << "the refreshed pair";
    EXPECT_EQ(w.base.entry(kRefreshTokenEntry), before.refresh_token());

    // The engine built next, from what is stored, sends that server its own token only.
    const size_t seen = before.requests_to("/v1/artifact/latest").size();
    {
      auto slot = w.state.core->lock();
      ASSERT_TRUE(slot);
      auto engine = assemble_runner(w.state.env, w.base.dir.path());
      ASSERT_TRUE(engine && *engine) << (engine ? "not configured" : engine.error().text());
      slot->replace(std::move(*engine));
    }
    run = w.call("trigger_manual_run");
    EXPECT_EQ(run.find("ERR:"), std::string::npos) << run;
    const auto latest = before.requests_to("/v1/artifact/latest");
    ASSERT_GT(latest.size(), seen);
    for (size_t i = seen; i < latest.size(); ++i)
      EXPECT_EQ(latest[i].authorization, "Bearer " + before.access_token());
    for (const std::string& token :
         {old_access, old_refresh, before.access_token(), before.refresh_token()}) {
      EXPECT_FALSE(received(after, token)) << token << " reached the server that did not issue it";
    }
    for (const std::string& token : new_tokens) {
      EXPECT_FALSE(received(before, token)) << token << " reached the server that did not issue it";
    }
  }
}

// The old server's long refresh token, parted in the Windows form of the store, and the store
// refusing deletes from some point on while a new subscription deletes it: a refused head leaves
// it whole, and the command fails with the settings and the access token as they were; a refused
// part after its head leaves nothing readable, which is a delete done, and the command goes on
// to store the new subscription. Never a failure reported with the token already gone.
TEST(SignInInTheWindowsForm, ADeleteRefusedPartWaySaysTrulyWhatIsStored) {
  const std::string old_refresh = long_token(5000, 'o');
  // The access token's write sweeps 14 old part entries first, then the refresh token's head
  // goes, then its parts.
  for (size_t passing : {0u, 13u, 14u, 15u, 16u, 20u, 28u}) {
    SCOPED_TRACE(testing::Message() << passing << " deletes taken");
    TwoServers servers(false);
    auto [w, before, after] = servers.parts();
    in_windows_form(w);
    w.base.put(kRefreshTokenEntry, old_refresh);
    const std::string settings_before = w.base.settings_bytes();
    w.base.memory->fail(Op::Remove, "삭제 거부", passing);
    const std::string reply =
        w.call("set_subscription", {{"serverUrl", after.url()}, {"token", "typed-access-2"}});
    w.base.memory->clear_failure(Op::Remove);
    if (passing <= 14) {
      EXPECT_EQ(reply, "ERR:셸 설정 저장/조회 오류: 이전 서버의 refresh 토큰 삭제 실패: 삭제 거부");
      EXPECT_EQ(w.base.entry(kRefreshTokenEntry), old_refresh);
      EXPECT_EQ(w.base.entry(kAccessTokenEntry), before.access_token());
      EXPECT_EQ(w.base.settings_bytes(), settings_before);
    } else {
      EXPECT_EQ(reply.find("ERR:"), std::string::npos) << reply;
      EXPECT_FALSE(w.base.entry(kRefreshTokenEntry));
      EXPECT_EQ(w.base.entry(kAccessTokenEntry), "typed-access-2");
      EXPECT_EQ(w.base.settings()->server_url, after.url());
    }
  }
}

// Tokens from 2,048 to 8,192 bytes, the longest the shell takes, from a browser sign-in: stored in
// the Windows form of the store and in the Secret Service and read back whole by the engine built
// next, which sends the whole access token and refreshes with the whole refresh token. (An access
// token of 8,192 bytes is checked at the store only: no HTTP server takes a header that long.)
TEST(LongTokens, AreStoredWholeAndSentWhole) {
  struct Case {
    size_t access, refresh;
    bool sent;
  };
  const Case cases[] = {
      {2048, 2048, true}, {2561, 5121, true}, {5121, 8192, true}, {8192, 2561, false}};
  for (const test::StoreKind kind : {test::StoreKind::Memory, test::StoreKind::SecretService}) {
    if (kind == test::StoreKind::SecretService && test::secret_service_missing()) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << test::store_kind_name(kind) << ", " << c.access << " and "
                                      << c.refresh << " bytes");
      CommandWorld w(kind);
      if (kind == test::StoreKind::Memory) in_windows_form(w);
      w.base.configure(true);
      const std::string access = long_token(c.access, 'a');
      const std::string refresh = long_token(c.refresh, 'r');
      w.base.signal.script_token_reply(
          {200, Json{{"access_token", access}, {"refresh_token", refresh}}.dump()});
      const std::string reply = sign_in_by_browser(w);
      ASSERT_EQ(reply.find("ERR:"), std::string::npos) << reply.substr(0, 300);
      EXPECT_EQ(w.base.entry(kAccessTokenEntry), access);
      EXPECT_EQ(w.base.entry(kRefreshTokenEntry), refresh);
      if (!c.sent) continue;

      w.base.signal.set_tokens(access, refresh);
      w.base.signal.expire_access_token(401);  // refreshed with the stored refresh token
      const std::string run = w.call("trigger_manual_run");
      EXPECT_EQ(run.find("ERR:"), std::string::npos) << run;
      const auto latest = w.base.signal.requests_to("/v1/artifact/latest");
      ASSERT_FALSE(latest.empty());
      EXPECT_EQ(latest.front().authorization, "Bearer " + access);
      const auto tokens = w.base.signal.requests_to("/oauth/token");
      ASSERT_FALSE(tokens.empty());
      EXPECT_NE(tokens.back().body.find(refresh), std::string::npos);
      EXPECT_EQ(w.base.entry(kRefreshTokenEntry), w.base.signal.refresh_token())
          << "the refreshed pair is stored";
    }
  }
}

}  // namespace
}  // namespace morvik::shell
