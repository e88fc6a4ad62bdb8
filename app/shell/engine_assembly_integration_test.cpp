// The run-engine assembly against the fake exchange and the fake signal server over loopback, a
// real SQLite store in a temporary folder, and both credential stores: the in-memory one and the
// real Secret Service (under scripts/with-keyring.sh).

#include <gtest/gtest.h>

#include "app/core/store/store.h"
#include "app/shell/data_dir.h"
#include "app/shell/engine_assembly.h"
#include "app/shell/testing/shell_env_world.h"
#include "base/testing/log_capture.h"

namespace morvik::shell {
namespace {

using morvik::test::Fault;
using test::ShellEnvWorld;
using test::StoreKind;

constexpr char kConfigPath[] = "/api/v5/account/config";

class Assembly : public test::EachStoreTest {
 protected:
  std::expected<std::unique_ptr<core::RebalanceRunner>, ShellError> assemble() {
    return assemble_runner(world_->env, world_->dir.path());
  }
  std::vector<AccountMasked> stored_accounts() {
    auto store = core::store::Store::open_for_account(world_->dir.path() / "morvik.db", kAccount);
    if (!store) return {};
    auto list = store->list_accounts();
    return list ? *list : std::vector<AccountMasked>{};
  }
  // Whether any account database was created in the data directory.
  bool any_account_file() const {
    for (const auto& e : std::filesystem::directory_iterator(world_->dir.path()))
      if (e.path().filename().string().starts_with("morvik-")) return true;
    return false;
  }

  const AccountMasked kAccount{"12345678", "okx", "1***8", "okx-api-key"};
};

TEST_P(Assembly, ConfirmsAnUnrecordedAccountWithTheExchangeAndRecordsIt) {
  world_->configure();
  auto runner = assemble();
  ASSERT_TRUE(runner.has_value()) << runner.error().text();
  ASSERT_TRUE(*runner);
  EXPECT_EQ((*runner)->phase(), core::RunPhase::Idle);
  EXPECT_EQ((*runner)->signal().strategy_id(), "composite_equal_k10");
  EXPECT_TRUE((*runner)->signal().has_refresher());
  EXPECT_FALSE((*runner)->broker().client.budget_cap().has_value());

  const auto requests = world_->exchange.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kConfigPath);
  EXPECT_TRUE(requests[0].signature_ok);
  auto settings = world_->settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->okx_account, kAccount);
  EXPECT_EQ(settings->server_url, world_->signal.url());  // the rest as it was
  runner->reset();
  EXPECT_EQ(stored_accounts(), std::vector<AccountMasked>{kAccount});

  // Once recorded, the next assembly asks the exchange nothing.
  world_->exchange.clear_requests();
  auto again = assemble();
  ASSERT_TRUE(again.has_value() && *again) << (again ? "" : again.error().text());
  EXPECT_EQ(world_->exchange.request_count(), 0u);
}

TEST_P(Assembly, EachWayOfBeingUnconfiguredGivesAnEmptySlotAndTouchesNothing) {
  struct Case {
    const char* name;
    std::function<void(ShellEnvWorld&)> arrange;
  };
  const Case cases[] = {
      {"no settings file",
       [](ShellEnvWorld& w) { std::filesystem::remove(settings_path(w.dir.path())); }},
      {"no server_url",
       [](ShellEnvWorld& w) {
         ShellSettings s;
         s.token_storage = "keyring";
         w.save(s);
       }},
      {"empty server_url",
       [](ShellEnvWorld& w) {
         ShellSettings s;
         s.server_url = "";
         s.token_storage = "keyring";
         w.save(s);
       }},
      {"keyring named but no access token (the file's token is no fallback)",
       [](ShellEnvWorld& w) {
         ShellSettings s;
         s.server_url = w.signal.url();
         s.token_storage = "keyring";
         s.token = SecretString("file-token-xyz");
         w.save(s);
         w.clear_entries();
         w.put(kApiKeyEntry, w.key_record());
       }},
      {"plain-text storage without a token",
       [](ShellEnvWorld& w) {
         ShellSettings s;
         s.server_url = w.signal.url();
         s.token_storage = "plaintext-fallback";
         w.save(s);
       }},
      {"no exchange key",
       [](ShellEnvWorld& w) {
         auto e = w.raw_store->open(kCredentialService, kApiKeyEntry);
         (void)(*e)->remove();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_->clear_entries();
    world_->configure();
    c.arrange(*world_);
    const bool had_file = std::filesystem::exists(settings_path(world_->dir.path()));
    const std::string before = had_file ? world_->settings_bytes() : "";
    world_->exchange.clear_requests();
    auto runner = assemble();
    ASSERT_TRUE(runner.has_value()) << runner.error().text();
    EXPECT_FALSE(*runner);
    EXPECT_EQ(world_->exchange.request_count(), 0u);
    EXPECT_EQ(std::filesystem::exists(settings_path(world_->dir.path())), had_file);
    if (had_file) {
      EXPECT_EQ(world_->settings_bytes(), before);
    }
    EXPECT_FALSE(any_account_file());
  }
}

TEST_P(Assembly, AMalformedKeyRecordFailsWithoutAnyRequest) {
  const char* bad[] = {
      R"({"api_key":"k","secret":"s"})",
      R"({"api_key":1,"secret":"s","passphrase":"p"})",
      R"(["k","s","p"])",
      "not json at all",
      "",
  };
  for (const char* record : bad) {
    SCOPED_TRACE(record);
    world_->configure();
    world_->put(kApiKeyEntry, record);
    world_->exchange.clear_requests();
    auto runner = assemble();
    ASSERT_FALSE(runner.has_value());
    EXPECT_EQ(runner.error(), ShellError::key("키체인 저장 데이터 형식 오류"));
    EXPECT_EQ(world_->exchange.request_count(), 0u);
  }
  // Extra members and empty values are a well-formed record (the exchange then refuses the key).
  world_->configure(true);
  world_->put(kApiKeyEntry, R"({"api_key":"","secret":"","passphrase":"","note":1})");
  auto accepted = assemble();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  EXPECT_TRUE(*accepted);
}

TEST_P(Assembly, AnExchangeThatCannotConfirmTheAccountLeavesTheSlotEmptyAndIsAskedAgain) {
  world_->configure();
  const std::string before = world_->settings_bytes();
  world_->exchange.fail_path(kConfigPath, Fault::ip_not_allowed(), 1);
  morvik::test::LogCapture log;
  auto runner = assemble();
  ASSERT_TRUE(runner.has_value()) << runner.error().text();
  EXPECT_FALSE(*runner);
  EXPECT_NE(log.text().find("기존 OKX 계좌 정보를 확인하지 못해 설정 대기: "), std::string::npos);
  EXPECT_NE(log.text().find("50110"), std::string::npos);
  for (const std::string& secret :
       {world_->exchange.credentials().api_key, world_->exchange.credentials().secret,
        world_->exchange.credentials().passphrase, world_->signal.access_token(),
        world_->signal.refresh_token()})
    EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
  EXPECT_EQ(world_->settings_bytes(), before);
  EXPECT_FALSE(any_account_file());

  auto later = assemble();
  ASSERT_TRUE(later.has_value() && *later);
  EXPECT_EQ(world_->exchange_requests(kConfigPath), 2u);
  EXPECT_EQ(world_->settings()->okx_account, kAccount);
}

TEST_P(Assembly, StoredBudgetCapAndStrategyAreReadByTheirRules) {
  const std::pair<const char*, std::optional<std::string>> caps[] = {
      {" 250.5 ", "250.5"}, {"2,500", "2500"},     {"0", std::nullopt},
      {"-3", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}};
  const std::pair<const char*, const char*> strategies[] = {
      {"momentum_only_k10", "momentum_only_k10"},
      {"Momentum_only_k10", "composite_equal_k10"},
      {" value_tilt_k10", "composite_equal_k10"},
      {"other", "composite_equal_k10"}};
  for (size_t i = 0; i < std::size(caps); ++i) {
    world_->configure(true);
    auto s = world_->settings();
    s->budget_cap_usdt = caps[i].first;
    s->strategy_id = strategies[i % std::size(strategies)].first;
    world_->save(*s);
    auto runner = assemble();
    ASSERT_TRUE(runner.has_value() && *runner);
    const auto& cap = (*runner)->broker().client.budget_cap();
    EXPECT_EQ(cap ? std::optional<std::string>(cap->usdt().to_string()) : std::nullopt,
              caps[i].second)
        << caps[i].first;
    EXPECT_EQ((*runner)->signal().strategy_id(), strategies[i % std::size(strategies)].second);
  }
}

TEST_P(Assembly, ABrokenSettingsFileOrArtifactKeyIsAnError) {
  world_->configure(true);
  test::write_bytes(settings_path(world_->dir.path()),
                    R"({"server_url":"x","auto_rebalance":"true"})");
  auto broken = assemble();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(
      broken.error().text().starts_with("셸 설정 저장/조회 오류: settings.json 파싱 실패: "));

  world_->configure(true);
  for (const std::string& key : {std::string("00"), std::string(64, 'z')}) {
    world_->env.deployment.artifact_public_key_hex = key;
    auto refused = assemble();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("셸 초기화 실패: base 공개키 파싱 실패: "));
  }
  // A 32-byte value that is no point of the curve (y = 2 does not decompress).
  world_->env.deployment.artifact_public_key_hex = "02" + std::string(62, '0');
  auto not_a_point = assemble();
  ASSERT_FALSE(not_a_point.has_value());
  EXPECT_TRUE(not_a_point.error().text().starts_with("셸 초기화 실패: base 공개키 파싱 실패: "));
}

INSTANTIATE_TEST_SUITE_P(Stores, Assembly,
                         testing::Values(StoreKind::Memory, StoreKind::SecretService),
                         [](const auto& info) { return test::store_kind_name(info.param); });

// Failures only the in-memory store can stage.
TEST(AssemblyStoreFailures, CredentialStoreFailuresAreErrorsOfTheirOwn) {
  using Operation = platform::test::MemoryCredentialStore::Operation;
  ShellEnvWorld world;
  world.configure(true);
  world.memory->fail(Operation::Open, "열 수 없음");
  auto open = assemble_runner(world.env, world.dir.path());
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(), ShellError::settings("키체인 진입 실패: 열 수 없음"));
  world.memory->clear_failure(Operation::Open);

  world.memory->fail(Operation::Read, "잠김");
  auto read = assemble_runner(world.env, world.dir.path());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), ShellError::settings("구독 토큰 키체인 조회 실패: 잠김"));
}

TEST(AssemblyHelpers, TheDataDirectoryIsCreatedBeforeTheEngine) {
  ShellEnvWorld world;
  world.env.data_dir_override = world.dir.path() / "nested" / "app";
  auto dir = ensure_app_data_dir(world.env);
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  auto none = assemble_runner(world.env, *dir);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(std::filesystem::is_directory(world.dir.path() / "nested" / "app"));

  test::write_bytes(world.dir.path() / "file", "x");
  world.env.data_dir_override = world.dir.path() / "file" / "app";
  auto refused = ensure_app_data_dir(world.env);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("셸 초기화 실패: "));
}

}  // namespace
}  // namespace morvik::shell
