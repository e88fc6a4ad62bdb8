// Key registration against the fake exchange over loopback, with the in-memory credential store.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "brokers/keys/key_registrar.h"
#include "brokers/okx/testing/manual_rate_limits.h"
#include "platform/testing/memory_credential_store.h"
#include "testing/fake_exchange.h"

namespace morvik::brokers::keys {
namespace {

using platform::test::MemoryCredentialStore;
using Operation = MemoryCredentialStore::Operation;
using morvik::test::FakeCredentials;
using morvik::test::FakeExchange;
using morvik::test::Fault;
using morvik::test::okx_reply;

constexpr char kKeyRef[] = "okx-api-key";
// Seeded under kKeyRef before a registration, so a refusal can be shown to leave the stored record
// as it was and a success to replace it.
constexpr char kEarlier[] = R"({"api_key":"old","passphrase":"old","secret":"old"})";

// Joins a fake exchange, hand-driven rate limits and an in-memory store. The three live for the
// whole test, while each registration gets a new KeyRegistrar, so request counts, store calls and
// faults carry over from one attempt to the next within a test.
class KeyRegistrarTest : public testing::Test {
 protected:
  explicit KeyRegistrarTest(FakeCredentials credentials = {})
      : exchange_(std::make_unique<FakeExchange>(std::move(credentials))) {
    // The members are all initialised before this body runs, so store_ and limits_ can be used
    // here although they are declared after exchange_.
    store_->put("morvik", kKeyRef, kEarlier);
    limits_.attach(*exchange_);
  }

  KeyRegistrar registrar() {
    auto transport =
        okx::OkxHttpTransport::create(exchange_->base_url(), std::chrono::milliseconds(5000));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(transport.has_value());
    return KeyRegistrar(
        okx::OkxClient(std::move(*transport), system_clock(), thread_sleeper(), limits_.limiter()),
        Keychain("morvik", store_));
  }

  // The key the fake exchange knows.
  ApiCredentials known_key() const {
    const auto& c = exchange_->credentials();
    return ApiCredentials(c.api_key, c.secret, c.passphrase);
  }

  // The permissions go in as the raw comma-separated text of the exchange's reply; splitting and
  // trimming them is left to the client under test.
  void set_perm(const std::string& perm) {
    exchange_->set_account_config(
        {{"acctId", "44556677"}, {"uid", "9911"}, {"type", "1"}, {"perm", perm}});
  }

  std::expected<AccountConfig, KeyRegistrationError> register_known_key() {
    return registrar().register_key(kKeyRef, known_key());
  }

  // Looks into the store directly and not through Keychain, so it does not add to the Open count
  // the tests check.
  std::optional<std::string> stored() const { return store_->value("morvik", kKeyRef); }

  // Declared before limits_ and therefore destroyed after it: the exchange outlives the limits
  // attached to it.
  std::unique_ptr<FakeExchange> exchange_;
  okx::test::ManualRateLimits limits_;
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
};

TEST_F(KeyRegistrarTest, AcceptsATradeKeyReadBackWithItselfAndStoresItsRecord) {
  set_perm("read_only,trade");
  morvik::test::LogCapture log;
  auto config = register_known_key();
  ASSERT_TRUE(config.has_value()) << config.error().text();
  // The account id is taken from "acctId", not from the "uid" 9911 that stands beside it in the
  // reply.
  EXPECT_EQ(config->account_id, "44556677");
  EXPECT_EQ(config->perms, (std::vector<std::string>{"read_only", "trade"}));

  EXPECT_EQ(stored(), R"({"api_key":"fake-api-key-0001","passphrase":"fake-passphrase-0001",)"
                      R"("secret":"fake-secret-0001"})");
  const auto requests = exchange_->requests();
  // One signed GET is all the exchange sees of a registration; the permissions are judged from
  // that single reply.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v5/account/config");
  EXPECT_TRUE(requests[0].signature_ok);
  EXPECT_NE(log.text().find("키 등록 완료 — 권한 되읽기 통과 keyring_ref=okx-api-key "
                            "account=44556677 perms=[\"read_only\", \"trade\"]"),
            std::string::npos)
      << log.text();
}

TEST_F(KeyRegistrarTest, ReadsPermissionsBackAndRefusesWithdrawalOrNoTrade) {
  struct Case {
    const char* perm;
    std::vector<std::string> accepted_perms;  // empty: refused with `refusal`
    const char* refusal;
  };
  // "trade_withdraw" holds both words and is refused because the withdrawal check runs first.
  // "transfer" does not contain "trade", so it does not count as a trade permission. The refusal
  // text joins the parsed list again, which is why "read_only, transfer" loses its blank, and the
  // accepted " read_only , trade ,," shows that empty entries are dropped.
  const Case cases[] = {
      {"trade", {"trade"}, ""},
      {"TRADE", {"TRADE"}, ""},
      {" read_only , trade ,,", {"read_only", "trade"}, ""},
      {"trade,withdraw",
       {},
       "출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=trade,withdraw)"},
      {"read_only,Withdraw",
       {},
       "출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=read_only,Withdraw)"},
      {"trade_withdraw",
       {},
       "출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=trade_withdraw)"},
      {"read_only", {}, "trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=read_only)"},
      {"read_only, transfer",
       {},
       "trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=read_only,transfer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perm);
    // An accepted case replaces the record, so the earlier one is put back before each case;
    // otherwise a later refusal would be compared with the wrong text.
    store_->put("morvik", kKeyRef, kEarlier);
    set_perm(c.perm);
    auto config = register_known_key();
    if (!c.accepted_perms.empty()) {
      ASSERT_TRUE(config.has_value()) << config.error().text();
      EXPECT_EQ(config->perms, c.accepted_perms);
      EXPECT_NE(stored(), kEarlier);
    } else {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().text(), c.refusal);
      EXPECT_EQ(stored(), kEarlier);  // the earlier key stays in place
    }
  }
  // Three of the eight cases are accepted and each opens the store once.
  EXPECT_EQ(store_->calls(Operation::Open), 3u);  // only the accepted keys reached the store
}

TEST_F(KeyRegistrarTest, AnExchangeFailureComesBackUnchangedAndStoresNothing) {
  // `arrange` either makes the next request fail or replaces the account configuration with one
  // whose permissions are missing or blank.
  struct Case {
    const char* what;
    std::function<void(FakeExchange&)> arrange;
    std::string text;  // the whole text, or its start when `prefix_only`
    bool prefix_only = false;
  };
  const Case cases[] = {
      {"ip not allowed", [](FakeExchange& e) { e.fail_next(Fault::ip_not_allowed()); },
       "거래소 응답 HTTP 401: Your IP 203.0.113.7 is not included in your API key's IP whitelist. "
       "(code=50110)"},
      {"api error",
       [](FakeExchange& e) {
         e.fail_next(Fault::respond(200, okx_reply("50113", "Invalid Sign", Json::array()).body));
       },
       "거래소 API 오류 code=50113: Invalid Sign"},
      {"no perm",
       [](FakeExchange& e) {
         e.set_account_config({{"acctId", "1"}, {"type", "1"}});
       },
       "거래소 응답 형식 오류: perm 필드 없음"},
      {"blank perm",
       [](FakeExchange& e) {
         e.set_account_config({{"acctId", "1"}, {"type", "1"}, {"perm", " , ,"}});
       },
       "거래소 응답 형식 오류: perm 비어 있음"},
      {"dropped connection", [](FakeExchange& e) { e.fail_next(Fault::drop()); },
       "HTTP 전송 오류: HTTP 전송 실패: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Order matters: old faults are cleared and a good permission list is set first, then
    // `arrange` spoils one thing. Setting the permissions afterwards would undo the two cases that
    // change the account configuration.
    exchange_->clear_faults();
    set_perm("read_only,trade");
    c.arrange(*exchange_);
    auto config = register_known_key();
    ASSERT_FALSE(config.has_value());
    // The end of a transport failure's text comes from the network layer, so only the fixed start
    // is compared.
    if (c.prefix_only) {
      EXPECT_EQ(config.error().text().substr(0, c.text.size()), c.text) << config.error().text();
    } else {
      EXPECT_EQ(config.error().text(), c.text);
    }
    EXPECT_EQ(stored(), kEarlier);
  }
  // Counted over all five cases: a failed query ends the registration before the store is even
  // opened.
  EXPECT_EQ(store_->calls(Operation::Open), 0u);

  // A key the exchange does not know is refused by the exchange itself.
  auto unknown = registrar().register_key(kKeyRef, ApiCredentials("other-key", "s", "p"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "거래소 응답 HTTP 401: Invalid OK-ACCESS-KEY (code=50111)");
}

TEST_F(KeyRegistrarTest, ACredentialStoreFailureHasItsOwnText) {
  set_perm("read_only,trade");
  // The store can fail at two points, on writing and on opening. Both texts start with the same
  // keychain prefix and differ in what follows.
  store_->fail(Operation::Write, "collection is locked");
  auto write = register_known_key();
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().text(), "키체인 오류: 키체인 저장 실패: collection is locked");
  // Lifted so that the second attempt meets the Open failure alone.
  store_->clear_failure(Operation::Write);

  store_->fail(Operation::Open, "service refused");
  auto open = register_known_key();
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().text(), "키체인 오류: 키체인 접근 오류: service refused");

  EXPECT_EQ(stored(), kEarlier);
  EXPECT_EQ(exchange_->request_count(), 2u);  // the exchange check had passed both times
}

// A refused input is told as it is, without the prefix of a transport failure.
TEST_F(KeyRegistrarTest, RefusesAnEmptyOrControlCharacterValueBeforeAnyRequest) {
  // The same default values the fixture's exchange was built with, so the one altered value in
  // each case is the only thing wrong with it.
  const FakeCredentials k;
  const std::string not_sent;
  const std::string empty = " 비어 있어 등록하지 않음 — 키를 다시 확인하세요";
  const std::string control =
      "에 제어 문자(줄바꿈 등)가 있어 요청을 보내지 않음 — 키를 다시 확인하세요";
  struct Case {
    std::string key, secret, passphrase;
    std::string text;
  };
  // Blank means empty after trimming, and U+3000, the ideographic space, is trimmed too. A value
  // with text and a trailing line break is not blank, so it passes that check and is caught by the
  // control character check instead; 0x7f counts as a control character there.
  const Case cases[] = {
      {"", k.secret, k.passphrase, not_sent + "API 키가" + empty},
      {" \t ", k.secret, k.passphrase, not_sent + "API 키가" + empty},
      {k.api_key, "", k.passphrase, not_sent + "시크릿이" + empty},
      {k.api_key, k.secret, "\u3000", not_sent + "패스프레이즈가" + empty},
      {k.api_key + "\r\nX-Injected: 1", k.secret, k.passphrase, not_sent + "API 키" + control},
      {k.api_key, k.secret + "\n", k.passphrase, not_sent + "시크릿" + control},
      {k.api_key, k.secret, k.passphrase + "\x7f", not_sent + "패스프레이즈" + control},
  };
  for (const Case& c : cases) {
    auto config = registrar().register_key(kKeyRef, ApiCredentials(c.key, c.secret, c.passphrase));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().text(), c.text);
  }
  // Zero requests over all cases: the values are checked before the client is called.
  EXPECT_EQ(exchange_->request_count(), 0u);
  EXPECT_EQ(stored(), kEarlier);
}

// Blanks around a value are the user's: the check does not trim what it passes on. (HTTP drops
// blanks around a header value, so the key and the passphrase cannot show it at the exchange; the
// secret, which only keys the signature, can.)
class KeyWithBlanksTest : public KeyRegistrarTest {
 protected:
  // The exchange expects the secret with its blanks, so a trimmed secret would give a signature
  // that does not match.
  KeyWithBlanksTest() : KeyRegistrarTest(FakeCredentials{"key", " secret ", "passphrase"}) {}
};

TEST_F(KeyWithBlanksTest, ReachesTheExchangeAndTheStoreUnchanged) {
  auto config =
      registrar().register_key(kKeyRef, ApiCredentials("key ", " secret ", " passphrase"));
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_TRUE(exchange_->requests().at(0).signature_ok);
  // The store shows what HTTP hides: the blank after the key and the one before the passphrase are
  // still there.
  EXPECT_EQ(stored(), R"({"api_key":"key ","passphrase":" passphrase","secret":" secret "})");
}

// The secret and the passphrase reach neither a log line nor an error text, on any path.
class SecretHygieneTest : public KeyRegistrarTest {
 protected:
  // Distinctive values, so that a hit in a log line or an error text can only come from the
  // credentials themselves.
  SecretHygieneTest()
      : KeyRegistrarTest(FakeCredentials{"key-zebra", "SECRET-zebra-41", "PASS-zebra-42"}) {}
};

TEST_F(SecretHygieneTest, NoSecretInLogsOrErrors) {
  // Set up before the first attempt, so the log of every attempt below is searched.
  morvik::test::LogCapture log;
  std::vector<std::string> errors;
  // Collects the text of each failure; a success adds nothing to `errors`.
  auto attempt = [&](ApiCredentials credentials) {
    auto result = registrar().register_key(kKeyRef, std::move(credentials));
    if (!result) errors.push_back(result.error().text());
  };
  set_perm("read_only,trade");
  attempt(known_key());
  set_perm("trade,withdraw");
  attempt(known_key());
  // Trade permission is restored so that the wrong passphrase, not the withdrawal check, is what
  // fails the next attempt.
  set_perm("read_only,trade");
  attempt(ApiCredentials("key-zebra", "SECRET-zebra-41", "PASS-zebra-42-wrong"));
  exchange_->fail_next(Fault::ip_not_allowed());
  attempt(known_key());
  // This failure stays set, but the three attempts after the next one are refused for their input
  // and never reach the store.
  store_->fail(Operation::Write, "locked");
  attempt(known_key());
  attempt(ApiCredentials("key-zebra", "SECRET-zebra-41\n", "PASS-zebra-42"));
  attempt(ApiCredentials("key-zebra", "SECRET-zebra-41", "PASS-zebra-42\r\n"));
  attempt(ApiCredentials("key-zebra", "SECRET-zebra-41", " "));

  // Eight attempts, of which the first succeeds. The count proves that each of the other paths
  // really failed and left a text to search.
  ASSERT_EQ(errors.size(), 7u);
  // Shows that the capture works; with an empty log the searches below would pass without proving
  // anything.
  ASSERT_NE(log.text().find("키 등록 완료"), std::string::npos);
  // Only the common start of each value is searched for, which also finds the altered variants and
  // a value cut off at its end.
  for (const char* secret : {"SECRET-zebra", "PASS-zebra"}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos) << log.text();
    for (const auto& text : errors) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace morvik::brokers::keys
