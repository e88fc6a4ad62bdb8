// Signal-server tokens: where the access token is read from, the refresher, the persisting of a
// pair refreshed during a run, and the move of a plain-text token of an earlier installation into
// the credential store. Against the fake signal server; the in-memory store, and the real Secret
// Service where the test says so.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/shell/engine_assembly.h"
#include "app/shell/telemetry/known_secrets.h"
#include "app/shell/testing/shell_env_world.h"
#include "app/shell/token_storage.h"
#include "base/testing/log_capture.h"

namespace morvik::shell {
namespace {

using test::ShellEnvWorld;
using test::StoreKind;
using Operation = platform::test::MemoryCredentialStore::Operation;

UtcTime run_time() { return *parse_rfc3339("2024-03-05T10:00:00+00:00"); }

std::string pretty(const ShellSettings& s) { return settings_json(s)->str(); }

// Every file under the folder, read whole, concatenated.
std::string all_files(const std::filesystem::path& dir) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out += test::file_bytes(e.path());
  return out;
}

// Which token the client sends: the Authorization header of one request to the fake server.
std::string bearer_sent(ShellEnvWorld& w, core::SignalClient& client) {
  const size_t before = w.signal.requests().size();
  (void)client.get_authed("/v1/artifact/latest?strategy_id=composite_equal_k10");
  const auto requests = w.signal.requests();
  if (requests.size() <= before) return "<none>";
  return requests[before].authorization;
}

// token_storage x token in the file x token in the credential store: which one the client uses.
TEST(LoadSignalClient, TheAccessTokenComesFromTheSourceTokenStorageNames) {
  const char* storages[] = {nullptr, "plaintext-fallback", "keyring", "other"};
  for (const char* storage : storages) {
    for (bool file_token : {false, true}) {
      for (bool keyring_token : {false, true}) {
        SCOPED_TRACE(testing::Message() << (storage ? storage : "<absent>")
                                        << " file=" << file_token << " keyring=" << keyring_token);
        ShellEnvWorld w;
        ShellSettings s;
        s.server_url = w.signal.url();
        if (storage) s.token_storage = storage;
        if (file_token) s.token = SecretString("file-token");
        w.save(s);
        if (keyring_token) w.put(kAccessTokenEntry, "keyring-token");
        auto client = load_signal_client(w.env, w.dir.path());
        ASSERT_TRUE(client.has_value()) << client.error().text();
        const bool keyring = storage && std::string(storage) == "keyring";
        const std::optional<std::string> expected =
            keyring ? (keyring_token ? std::optional<std::string>("keyring-token") : std::nullopt)
                    : (file_token ? std::optional<std::string>("file-token") : std::nullopt);
        ASSERT_EQ(client->has_value(), expected.has_value());
        if (expected) {
          EXPECT_EQ(bearer_sent(w, **client), "Bearer " + *expected);
          EXPECT_FALSE((*client)->has_refresher());
        }
        // The credential store is asked for the access token only when the file says keyring.
        EXPECT_EQ(w.memory->calls(Operation::Read) > 0, keyring || expected.has_value());
      }
    }
  }
}

TEST(LoadSignalClient, RefresherOnlyWithAStoredRefreshTokenAndStoreFailuresAreNamed) {
  ShellEnvWorld w;
  w.configure();
  auto with = load_signal_client(w.env, w.dir.path());
  ASSERT_TRUE(with.has_value() && with->has_value());
  EXPECT_TRUE((*with)->has_refresher());

  // A blank URL counts as configured here; only the empty text is "not configured".
  auto s = w.settings();
  s->server_url = " ";
  w.save(*s);
  auto blank = load_signal_client(w.env, w.dir.path());
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->has_value());

  w.memory->fail(Operation::Read, "잠긴 키체인");
  auto locked = load_signal_client(w.env, w.dir.path());
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().text(),
            "셸 설정 저장/조회 오류: 구독 토큰 키체인 조회 실패: 잠긴 키체인");
}

// Stored values that can never work are refused when a request would carry them (a token with
// control characters already when it is read), with a Korean sentence, and reading them changes
// nothing on disk or in the store.
TEST(LoadSignalClient, AStoredTokenWithControlCharactersOrANonHttpUrlFailsOnUse) {
  struct Case {
    std::string url;
    std::string token;
    std::string detail;
  };
  ShellEnvWorld w;
  const Case cases[] = {
      {w.signal.url(), "tok\r\nX-Injected: 1", ""},
      {"file:///etc/passwd", "token-1", "서버 응답 없음: 요청 실패: "},
      {"ftp://127.0.0.1:1", "token-2", "서버 응답 없음: 요청 실패: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ShellSettings s;
    s.server_url = c.url;
    s.token_storage = "keyring";
    w.save(s);
    w.put(kAccessTokenEntry, c.token);
    const std::string before = w.settings_bytes();
    const size_t requests = w.signal.requests().size();
    auto client = load_signal_client(w.env, w.dir.path());
    if (c.detail.empty()) {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error(), ShellError::unconfigured(std::string(kTokensOfAnotherServer)));
    } else {
      ASSERT_TRUE(client.has_value() && client->has_value());
      auto answer = (*client)->get_authed("/v1/artifact/latest?strategy_id=composite_equal_k10");
      ASSERT_FALSE(answer.has_value());
      EXPECT_TRUE(answer.error().text().starts_with(c.detail)) << answer.error().text();
    }
    EXPECT_EQ(w.signal.requests().size(), requests);
    EXPECT_EQ(w.settings_bytes(), before);
    EXPECT_EQ(w.entry(kAccessTokenEntry), c.token);
  }
}

// Access-token entries that do not say they were issued by the server in the settings (their
// server part missing, empty, another server's or not text, or the settings' server_url changed
// by hand while the tokens were stored): no client, the sentence that asks for a new sign-in, no
// request to any server, and nothing stored changed. Tokens stored for the server, bare ones of
// an earlier version included, are sent to it. A refresh-token entry that does not say so keeps
// no valid access token from being used: the client has no refresher, and the refresh token goes
// nowhere, also when the server refuses the access token.
TEST(LoadSignalClient, ATokenIsSentOnlyToTheServerThatIssuedIt) {
  ShellEnvWorld w;
  const std::string here = w.signal.url();
  const std::string other = "https://other.example";
  const struct {
    const char* name;
    std::string server_url;  // in the settings
    std::string access;
    std::optional<std::string> refresh;
    bool sent;
    bool refresher = false;  // when sent
  } cases[] = {
      {"both stored for the server", here, token_entry_text(here, "access-0"),
       token_entry_text(here, "refresh-0"), true, true},
      {"both bare, of an earlier version", here, "access-0", "refresh-0", true, true},
      {"stored for the server, the refresh token bare", here, token_entry_text(here, "access-0"),
       "refresh-0", true, true},
      {"no refresh token", here, token_entry_text(here, "access-0"), std::nullopt, true, false},
      {"the access token's server part missing", here, "morvik-token/1\naccess-0", std::nullopt,
       false},
      {"its server part empty", here, "morvik-token/1\n\naccess-0", std::nullopt, false},
      {"its server part not text", here, "morvik-token/1\nhttp://\xff\xfe\naccess-0", std::nullopt,
       false},
      {"its server part holding a control character", here,
       "morvik-token/1\n" + here + "\r\naccess-0", std::nullopt, false},
      {"the access token of another server", here, token_entry_text(other, "access-0"),
       std::nullopt, false},
      {"the refresh token of another server", here, token_entry_text(here, "access-0"),
       token_entry_text(other, "refresh-0"), true, false},
      {"the refresh token's server part empty", here, token_entry_text(here, "access-0"),
       "morvik-token/1\n\nrefresh-0", true, false},
      {"the settings' server_url changed by hand", other, token_entry_text(here, "access-0"),
       token_entry_text(here, "refresh-0"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.clear_entries();
    ShellSettings s;
    s.server_url = c.server_url;
    s.token_storage = "keyring";
    w.save(s);
    w.put(kAccessTokenEntry, c.access);
    if (c.refresh) w.put(kRefreshTokenEntry, *c.refresh);
    const std::string settings_before = w.settings_bytes();
    const size_t requests = w.signal.requests().size();

    auto client = load_signal_client(w.env, w.dir.path());
    if (c.sent) {
      ASSERT_TRUE(client.has_value() && client->has_value())
          << (client ? "not configured" : client.error().text());
      EXPECT_EQ(bearer_sent(w, **client), "Bearer access-0");
      EXPECT_EQ((*client)->has_refresher(), c.refresher);
      if (!c.refresher) {
        w.signal.expire_access_token(401);
        EXPECT_EQ(bearer_sent(w, **client), "Bearer access-0");
        w.signal.set_tokens("access-0", "refresh-0");
        for (const auto& r : w.signal.requests())
          EXPECT_EQ(r.body.find("refresh-0"), std::string::npos) << "the refresh token was sent";
      }
      EXPECT_EQ(w.raw_entry(kRefreshTokenEntry), c.refresh) << "a reader deleted it";
      continue;
    }
    ASSERT_FALSE(client.has_value()) << "a client was built";
    EXPECT_EQ(client.error(), ShellError::unconfigured(std::string(kTokensOfAnotherServer)));
    EXPECT_EQ(w.signal.requests().size(), requests);
    EXPECT_EQ(w.settings_bytes(), settings_before);
    EXPECT_EQ(w.raw_entry(kAccessTokenEntry), c.access);
    EXPECT_EQ(w.raw_entry(kRefreshTokenEntry), c.refresh);
  }
}

TEST(StoreTokens, FailuresAreSettingsErrorsAndNoTokenLandsInAFile) {
  ShellEnvWorld w;
  w.configure();
  w.memory->fail(Operation::Write, "쓰기 거부");
  auto refused =
      store_subscription_token(*w.env.credentials, w.signal.url(), "new-access-token-123");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ShellError::settings("쓰기 거부"));
  auto refresh = store_refresh_token(*w.env.credentials, w.signal.url(), "new-refresh-token-123");
  ASSERT_FALSE(refresh.has_value()) << "a refresh token that is not stored is a failure";
  EXPECT_EQ(refresh.error(),
            ShellError::settings(
                "refresh 토큰 keyring 저장 실패(자동 갱신 불가, 재로그인으로 복구): 쓰기 거부"));
  w.memory->clear_failure(Operation::Write);

  w.memory->fail(Operation::Open, "이름 거부");
  EXPECT_EQ(store_subscription_token(*w.env.credentials, w.signal.url(), "t0k3n").error(),
            ShellError::settings("키체인 진입 실패: 이름 거부"));
  EXPECT_EQ(store_refresh_token(*w.env.credentials, w.signal.url(), "t0k3n").error(),
            ShellError::settings("키체인 진입 실패: 이름 거부"));
  w.memory->clear_failure(Operation::Open);

  for (const char* bad : {"tok\r\nX-Injected: 1", "tok\x01"}) {
    auto controlled = store_subscription_token(*w.env.credentials, w.signal.url(), bad);
    ASSERT_FALSE(controlled.has_value());
    EXPECT_EQ(controlled.error().kind, ShellError::Kind::Settings);
  }
  EXPECT_EQ(w.entry(kAccessTokenEntry), w.signal.access_token());
  auto stored =
      store_subscription_token(*w.env.credentials, w.signal.url(), "new-access-token-456");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, "keyring");
  EXPECT_EQ(w.entry(kAccessTokenEntry), "new-access-token-456");
  EXPECT_EQ(all_files(w.dir.path()).find("new-access-token"), std::string::npos);
}

// A sign-in whose settings cannot be saved, in a store that then refuses to write back what it
// held: what cannot be put back is deleted, so no token is left beside a server that did not
// issue it, and the error says to sign in again; what can be neither put back nor deleted keeps
// every client from loading until a sign-in is stored whole.
TEST(StoreSignIn, WhatCannotBePutBackIsDeletedOrNothingIsSentUntilASignInSucceeds) {
  const std::string kSettingsFailed = "settings.json 쓰기 실패: ";
  {
    ShellEnvWorld w;
    w.configure();
    std::filesystem::create_directory(settings_temp_path(w.dir.path()));
    w.memory->fail(Operation::Write, "쓰기 거부", 1);  // the new token goes in, the old not back
    auto failed = store_sign_in(*w.env.credentials, w.dir.path(),
                                {"https://other.example", "typed-token", std::nullopt});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().detail.starts_with(kSettingsFailed)) << failed.error().detail;
    EXPECT_TRUE(failed.error().detail.ends_with(
        " — 이전 구독 인증을 되돌리지 못해 지웠으니 다시 로그인해야 함"))
        << failed.error().detail;
    EXPECT_FALSE(w.entry(kAccessTokenEntry));
    EXPECT_FALSE(w.entry(kRefreshTokenEntry));
    EXPECT_EQ(w.settings()->server_url, w.signal.url());
    auto client = load_signal_client(w.env, w.dir.path());
    ASSERT_TRUE(client.has_value()) << client.error().text();
    EXPECT_FALSE(client->has_value()) << "no token to send anywhere";
  }
  ShellEnvWorld w;
  w.configure();
  std::filesystem::create_directory(settings_temp_path(w.dir.path()));
  w.memory->fail(Operation::Write, "쓰기 거부", 1);
  w.memory->fail(Operation::Remove, "삭제 거부");
  auto failed = store_sign_in(*w.env.credentials, w.dir.path(),
                              {w.signal.url(), "typed-token", std::nullopt});
  ASSERT_FALSE(failed.has_value());
  const std::string kNothingSent =
      "구독 인증을 바꾸다 실패했고 이전 상태로 되돌리지 못함 — 다시 로그인할 때까지 구독 토큰을 "
      "어느 서버에도 보내지 않음";
  EXPECT_EQ(failed.error().kind, ShellError::Kind::Settings);
  EXPECT_TRUE(failed.error().detail.starts_with(kSettingsFailed));
  EXPECT_TRUE(failed.error().detail.ends_with(" — " + kNothingSent)) << failed.error().detail;
  EXPECT_EQ(w.entry(kAccessTokenEntry), "typed-token") << "left as the store refused";
  EXPECT_EQ(load_signal_client(w.env, w.dir.path()).error(), ShellError::settings(kNothingSent));

  w.memory->clear_failure(Operation::Write);
  w.memory->clear_failure(Operation::Remove);
  std::filesystem::remove(settings_temp_path(w.dir.path()));
  ASSERT_TRUE(store_sign_in(*w.env.credentials, w.dir.path(),
                            {w.signal.url(), "typed-token-2", std::nullopt}));
  auto client = load_signal_client(w.env, w.dir.path());
  ASSERT_TRUE(client.has_value() && client->has_value());
  EXPECT_EQ(bearer_sent(w, **client), "Bearer typed-token-2");
}

class TokenRefresh : public test::EachStoreTest {};

// A file of an earlier installation (token in plain text); the refresh during a run puts the new
// pair in the credential store and rewrites the file with "keyring" and no token, every other key
// unchanged.
TEST_P(TokenRefresh, APairRefreshedDuringARunIsPersisted) {
  ShellSettings legacy;
  legacy.server_url = world_->signal.url();
  legacy.token_storage = "plaintext-fallback";
  legacy.token = SecretString(world_->signal.access_token());
  legacy.strategy_id = "value_tilt_k10";
  legacy.budget_cap_usdt = "300";
  legacy.okx_account = AccountMasked{"12345678", "okx", "1***8", "okx-api-key"};
  world_->save(legacy);
  world_->put(kRefreshTokenEntry, world_->signal.refresh_token());
  world_->put(kApiKeyEntry, world_->key_record());

  auto runner = assemble_runner(world_->env, world_->dir.path());
  ASSERT_TRUE(runner.has_value() && *runner) << (runner ? "" : runner.error().text());
  world_->signal.expire_access_token(401);
  morvik::test::LogCapture log;
  auto cycle = (*runner)->run_cycle(run_time());
  ASSERT_TRUE(cycle.has_value()) << cycle.error().text();
  EXPECT_TRUE(cycle->outcome.is<core::CycleOutcome::Idle>());
  EXPECT_EQ(world_->signal.token_requests(), 1);

  EXPECT_EQ(world_->entry(kAccessTokenEntry), world_->signal.access_token());
  EXPECT_EQ(world_->entry(kRefreshTokenEntry), world_->signal.refresh_token());
  ShellSettings expected = legacy.clone();
  expected.token_storage = "keyring";
  expected.token.reset();
  EXPECT_EQ(world_->settings_bytes(), pretty(expected));
  EXPECT_EQ(log.text().find("갱신된"), std::string::npos) << log.text();
  EXPECT_EQ(all_files(world_->dir.path()).find(world_->signal.access_token()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, TokenRefresh,
                         testing::Values(StoreKind::Memory, StoreKind::SecretService),
                         [](const auto& info) { return test::store_kind_name(info.param); });

TEST(TokenRefreshFailures, AFailingKeyringWriteLeavesTheSettingsFileUnchanged) {
  ShellEnvWorld w;
  w.configure(true);
  const std::string before = w.settings_bytes();
  auto runner = assemble_runner(w.env, w.dir.path());
  ASSERT_TRUE(runner.has_value() && *runner);
  w.signal.expire_access_token(403);
  w.memory->fail(Operation::Write, "키체인이 쓰기를 거부함");
  morvik::test::LogCapture log;
  auto cycle = (*runner)->run_cycle(run_time());
  ASSERT_TRUE(cycle.has_value()) << cycle.error().text();
  EXPECT_TRUE(cycle->outcome.is<core::CycleOutcome::Idle>());  // the retry used the new token
  EXPECT_EQ(w.settings_bytes(), before);
  EXPECT_NE(
      log.text().find("갱신된 구독 토큰 저장 실패: 셸 설정 저장/조회 오류: 키체인이 쓰기를 거부함"),
      std::string::npos);
  EXPECT_NE(log.text().find("refresh 토큰 keyring 저장 실패(자동 갱신 불가, 재로그인으로 복구): "
                            "키체인이 쓰기를 거부함"),
            std::string::npos);
  EXPECT_EQ(log.text().find(w.signal.access_token()), std::string::npos);
  EXPECT_EQ(log.text().find(w.signal.refresh_token()), std::string::npos);
}

// A pair is stored only for the server the settings name: one from the server the settings name
// is stored; a pair whose settings are gone, unreadable or name another server, a pair of no
// server, a pair refreshed by a client loaded before the credentials changed, and a pair holding a
// token that could never be sent all leave the store and the file as they were, with a warning.
TEST(TokenRefreshFailures, APairIsStoredOnlyForTheServerTheSettingsName) {
  const std::string issuer = "https://signal.example.test";
  struct Case {
    const char* name;
    std::function<void(ShellEnvWorld&)> set_up;
    std::function<TokenIssuer()> from;
    std::pair<std::string, std::string> pair;  // the access and the refresh token
    const char* warning;                       // nullptr: stored
  };
  auto named = [&](ShellEnvWorld& w) {
    ShellSettings s;
    s.server_url = issuer;
    s.token_storage = "plaintext-fallback";
    s.token = SecretString("access-in-file");
    w.save(s);
  };
  auto now = [&] { return TokenIssuer{issuer, credentials_generation()}; };
  auto pair = [](std::string access, std::string refresh) {
    return std::pair(std::move(access), std::move(refresh));
  };
  const std::string kNot = "갱신된 구독 토큰을 저장하지 않음: ";
  const std::vector<Case> cases = {
      {"the server the settings name", named, now, pair("access-new", "refresh-new"), nullptr},
      {"another server", named,
       [&] {
         return TokenIssuer{issuer + "/v2", credentials_generation()};
       },
       pair("access-new", "refresh-new"), "설정의 서버가 토큰을 발급한 서버가 아님"},
      {"no server named by the pair", named,
       [] {
         return TokenIssuer{"", credentials_generation()};
       },
       pair("access-new", "refresh-new"), "설정의 서버가 토큰을 발급한 서버가 아님"},
      {"a settings file deleted meanwhile", [](ShellEnvWorld&) {}, now,
       pair("access-new", "refresh-new"), "설정의 서버가 토큰을 발급한 서버가 아님"},
      {"a damaged settings file",
       [](ShellEnvWorld& w) { test::write_bytes(settings_path(w.dir.path()), "{"); }, now,
       pair("access-new", "refresh-new"), "발급한 서버를 확인할 수 없음: "},
      {"credentials changed since the client was loaded", named,
       [&] {
         TokenIssuer before = now();
         CredentialsChange change;  // as a sign-in or a new subscription does
         change.begin();
         return before;
       },
       pair("access-new", "refresh-new"), "그 사이 구독 인증이 바뀜"},
      {"an access token too long", named, now,
       pair(std::string(kMaxTokenBytes + 1, 'a'), "refresh-new"), "토큰이 너무 김"},
      {"a refresh token that is not text", named, now, pair("access-new", "refresh-\xff\xfe"),
       "토큰이 UTF-8 텍스트가 아님"},
      {"a token with a line end", named, now, pair("access-new\r\nX-Evil: 1", "refresh-new"),
       "토큰에 제어 문자가 있음"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellEnvWorld w;
    w.put(kAccessTokenEntry, "access-before");
    w.put(kRefreshTokenEntry, "refresh-before");
    c.set_up(w);
    const bool had_file = std::filesystem::exists(settings_path(w.dir.path()));
    const std::string file_before = had_file ? w.settings_bytes() : "";
    const TokenIssuer from = c.from();
    morvik::test::LogCapture log;
    persist_refreshed_tokens(*w.env.credentials, w.dir.path(), from,
                             {SecretString(c.pair.first), SecretString(c.pair.second), 60});
    if (!c.warning) {
      EXPECT_EQ(w.entry(kAccessTokenEntry), "access-new");
      EXPECT_EQ(w.entry(kRefreshTokenEntry), "refresh-new");
      ShellSettings expected;
      expected.server_url = issuer;
      expected.token_storage = "keyring";
      EXPECT_EQ(w.settings_bytes(), pretty(expected)) << "the file's token is gone";
      EXPECT_EQ(log.text().find(kNot), std::string::npos) << log.text();
      continue;
    }
    EXPECT_NE(log.text().find(kNot + c.warning), std::string::npos) << log.text();
    EXPECT_EQ(w.entry(kAccessTokenEntry), "access-before");
    EXPECT_EQ(w.entry(kRefreshTokenEntry), "refresh-before");
    EXPECT_EQ(std::filesystem::exists(settings_path(w.dir.path())), had_file);
    if (had_file) {
      EXPECT_EQ(w.settings_bytes(), file_before);
    }
    EXPECT_EQ(log.text().find("access-new"), std::string::npos) << "no token in the log";
  }
}

// Bare token entries of an earlier version are marked at start-up as the settings' server's, so
// that a server_url changed by hand afterwards gets neither; a store that refuses the rewrite
// leaves them bare, and working.
TEST(BareTokenEntries, AreMarkedAsTheSettingsServersAtStartUp) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the store refuses" : "the store takes it");
    ShellEnvWorld w;
    w.configure();
    if (refused) w.memory->fail(Operation::Write, "쓰기 거부");
    mark_bare_tokens_issuer(*w.env.credentials, w.dir.path());
    w.memory->clear_failure(Operation::Write);
    EXPECT_EQ(w.entry_server(kAccessTokenEntry), refused ? "" : w.signal.url());
    EXPECT_EQ(w.entry_server(kRefreshTokenEntry), refused ? "" : w.signal.url());
    auto client = load_signal_client(w.env, w.dir.path());
    ASSERT_TRUE(client && *client) << (client ? "not configured" : client.error().text());
    EXPECT_EQ(bearer_sent(w, **client), "Bearer " + w.signal.access_token());
    EXPECT_TRUE((*client)->has_refresher());

    ShellSettings by_hand = *w.settings();
    by_hand.server_url = "https://other.example";
    w.save(by_hand);
    auto moved = load_signal_client(w.env, w.dir.path());
    if (refused) {
      EXPECT_TRUE(moved && *moved) << "a bare token belongs to the server the settings name";
    } else {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error(), ShellError::unconfigured(std::string(kTokensOfAnotherServer)));
    }
  }
}

TEST(PlaintextTokenMigration, StartUpMovesTheFilesTokenIntoTheCredentialStore) {
  ShellEnvWorld w;
  ShellSettings legacy;
  legacy.server_url = w.signal.url();
  legacy.token_storage = "plaintext-fallback";
  legacy.token = SecretString(w.signal.access_token());
  legacy.auto_rebalance = true;
  w.save(legacy);
  w.put(kApiKeyEntry, w.key_record());

  migrate_plaintext_token(*w.env.credentials, w.dir.path());
  auto runner = assemble_runner(w.env, w.dir.path());
  ASSERT_TRUE(runner.has_value() && *runner) << (runner ? "" : runner.error().text());
  EXPECT_EQ(w.entry(kAccessTokenEntry), w.signal.access_token());
  ShellSettings expected = legacy.clone();
  expected.token_storage = "keyring";
  expected.token.reset();
  expected.okx_account = AccountMasked{"12345678", "okx", "1***8", "okx-api-key"};
  EXPECT_EQ(w.settings_bytes(), pretty(expected));
  EXPECT_EQ(all_files(w.dir.path()).find(w.signal.access_token()), std::string::npos);
}

TEST(PlaintextTokenMigration, AStoreThatRefusesLeavesTheFileAndItsTokenWorking) {
  ShellEnvWorld w;
  ShellSettings legacy;
  legacy.server_url = w.signal.url();
  legacy.token = SecretString(w.signal.access_token());  // token_storage absent
  legacy.okx_account = AccountMasked{"12345678", "okx", "1***8", "okx-api-key"};
  w.save(legacy);
  w.put(kApiKeyEntry, w.key_record());
  const std::string before = w.settings_bytes();
  w.memory->fail(Operation::Write, "거부");
  morvik::test::LogCapture log;
  migrate_plaintext_token(*w.env.credentials, w.dir.path());
  auto runner = assemble_runner(w.env, w.dir.path());
  ASSERT_TRUE(runner.has_value() && *runner) << (runner ? "" : runner.error().text());
  EXPECT_EQ(w.settings_bytes(), before);
  EXPECT_FALSE(w.entry(kAccessTokenEntry));
  EXPECT_NE(log.text().find("키체인으로 옮기지 못함"), std::string::npos);
  EXPECT_EQ(log.text().find(w.signal.access_token()), std::string::npos);
}

}  // namespace
}  // namespace morvik::shell
