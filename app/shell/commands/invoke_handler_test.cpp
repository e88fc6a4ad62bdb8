// The dispatcher over all the commands: which lane each runs on, the argument rules (keys in
// camelCase, missing keys, wrong kinds, null, extra keys), names outside the table, and the JSON
// form of the replies a fresh, unconfigured shell gives.
#include "app/shell/commands/invoke_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/shell/commands/ipc_records.h"
#include "app/shell/testing/shell_world.h"
#include "base/utf8.h"

namespace morvik::shell {
namespace {

using test::ShellWorld;

// Checks the dispatcher against a hand-kept copy of its table, one row per command with its lane,
// argument rules and an accepted argument object. The loops over that copy take the accepted
// object, drop, mistype or add a key, send it through a new ShellWorld and compare the reply.
// Refused arguments must also leave the world's fakes as they were. Listed cases pin the replies
// of an unconfigured shell and the handling of oversized texts, and the last two tests cover a
// throwing body and the asynchronous entry.
enum class Kind { Text, OptionalText, Flag };

// The kind decides which tests apply: an OptionalText key is skipped by the missing-key test, and
// null is not among its wrong values.
struct ArgSpec {
  std::string key;
  Kind kind;
};

// What one row of the dispatcher's table must say. The loops change copies of `valid`, so a row
// stays the same for every test.
struct CommandSpec {
  std::string name;
  Lane lane;
  std::vector<ArgSpec> args;
  // Accepted means that the argument rules pass; the body may still fail, as get_portfolio does in
  // an unconfigured shell.
  Json valid;  // arguments the command accepts
  // False by default, so only get_app_state and report_client_error spell it out in the table.
  bool answered_while_exiting = false;
};

// Rows stand in the dispatcher's own order, since the names are compared as a sequence. A new
// argument listed here is picked up by the missing-key and wrong-kind loops without further code.
const std::vector<CommandSpec> kTable = {
    {"get_app_state", Lane::AtOnce, {}, Json::object(), true},
    {"get_backtest_curve",
     Lane::Queued,
     {{"strategyId", Kind::Text}},
     {{"strategyId", "value_tilt_k10"}}},
    {"get_portfolio", Lane::Queued, {}, Json::object()},
    {"get_positions", Lane::Queued, {}, Json::object()},
    {"trigger_manual_run", Lane::Queued, {}, Json::object()},
    {"retry_pending_run", Lane::Queued, {}, Json::object()},
    {"set_autostart", Lane::Queued, {{"enabled", Kind::Flag}}, {{"enabled", true}}},
    {"set_subscription",
     Lane::Queued,
     {{"serverUrl", Kind::Text}, {"token", Kind::Text}},
     {{"serverUrl", "https://signal.example.test"}, {"token", "tok-1"}}},
    {"begin_oauth", Lane::Queued, {}, Json::object()},
    {"register_api_key",
     Lane::Queued,
     {{"apiKey", Kind::Text}, {"secret", Kind::Text}, {"passphrase", Kind::Text}},
     {{"apiKey", "k"}, {"secret", "s"}, {"passphrase", "p"}}},
    {"discard_api_key", Lane::Queued, {}, Json::object()},
    {"report_client_error",
     Lane::AtOnce,
     {{"source", Kind::Text}, {"message", Kind::Text}},
     {{"source", "ui:error"}, {"message", "boom"}},
     true},
    {"get_strategies", Lane::Queued, {}, Json::object()},
    {"set_strategy",
     Lane::Queued,
     {{"strategyId", Kind::Text}},
     {{"strategyId", "momentum_only_k10"}}},
    {"set_auto_rebalance", Lane::Queued, {{"enabled", Kind::Flag}}, {{"enabled", true}}},
    {"set_budget_cap", Lane::Queued, {{"usdt", Kind::OptionalText}}, {{"usdt", "250"}}},
    {"open_okx_guide", Lane::Queued, {}, Json::object()},
    {"submit_feedback",
     Lane::Async,
     {{"category", Kind::Text}, {"message", Kind::Text}, {"contact", Kind::OptionalText}},
     {{"category", "bug"}, {"message", "hello"}, {"contact", nullptr}}},
    {"get_public_ip", Lane::Async, {}, Json::object()},
};

// The full refusal text, so that tests compare it whole. A missing key repeats the command in the
// detail: "invalid args `token` for command `set_subscription`: command set_subscription missing
// required key token".
std::string invalid(const std::string& key, const std::string& command, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

// Nothing the commands write: no settings file, no keyring entry, no page opened, no start-up
// entry, no runtime task.
void expect_untouched(const ShellWorld& w) {
  EXPECT_FALSE(std::filesystem::exists(w.settings_file()));
  EXPECT_EQ(w.memory_credentials->size(), 0u);
  // Counted besides the size, because an entry that was opened but not written would leave the
  // size at 0.
  EXPECT_EQ(w.memory_credentials->calls(platform::test::MemoryCredentialStore::Operation::Open),
            0u);
  EXPECT_TRUE(w.browser->opened().empty());
  EXPECT_FALSE(w.autostart->present());
  EXPECT_EQ(w.runtime->spawned_blocking, 0);
}

TEST(InvokeHandlerTest, TheTableHasEveryCommandAndItsLane) {
  // Fatal and first: if the same row were dropped from both tables, the comparison of names below
  // would still agree.
  ASSERT_EQ(kTable.size(), 19u);
  std::vector<std::string_view> names;
  for (const auto& c : kTable) {
    SCOPED_TRACE(c.name);
    // lane_of answers an optional, and an empty one never equals a lane, so a name the dispatcher
    // lacks fails here too.
    EXPECT_EQ(lane_of(c.name), c.lane);
    EXPECT_EQ(answered_while_exiting(c.name), c.answered_while_exiting);
    names.push_back(c.name);
  }
  // Every row of the table is one of these, in this order: a row added there is added here.
  EXPECT_EQ(command_names(), names);
  EXPECT_FALSE(answered_while_exiting("no_such_command"));
}

TEST(InvokeHandlerTest, AMissingArgumentIsRefusedBeforeTheBodyRuns) {
  for (const auto& c : kTable) {
    for (const auto& a : c.args) {
      // Leaving out an optional text is allowed: set_budget_cap with no arguments answers null,
      // just as it does for a null `usdt`.
      if (a.kind == Kind::OptionalText) continue;
      SCOPED_TRACE(c.name + " without " + a.key);
      // A new world for each argument, so that a trace found afterwards can only come from this
      // one call.
      ShellWorld w;
      Json args = c.valid;
      // The other keys stay valid, so the refusal has to name exactly the key that was removed.
      args.erase(a.key);
      auto r = w.invoke(c.name, args);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(),
                invalid(a.key, c.name, "command " + c.name + " missing required key " + a.key));
      expect_untouched(w);
    }
  }
}

TEST(InvokeHandlerTest, AWrongKindNamesTheKindButNeverTheValue) {
  struct Wrong {
    Json value;
    std::string sent_kind;
    // Null has no trace to look for, as the word is itself the kind named in the text.
    std::string trace;  // a value that must not reach the text ("": none to look for)
  };
  for (const auto& c : kTable) {
    for (const auto& a : c.args) {
      std::vector<Wrong> wrongs;
      std::string expected;
      if (a.kind == Kind::Flag) {
        // Flags are not converted: the text "true" and the number 1 are refused like null.
        wrongs = {{"true", "string", "true"}, {1, "number", ""}, {nullptr, "null", ""}};
        expected = "a boolean";
      } else {
        // The object and the array carry the marked text inside them, so an error that printed
        // nested contents would be caught as well.
        wrongs = {{31415926, "number", "31415926"},
                  {Json{{"secret", "hunter2-SECRET"}}, "object", "hunter2"},
                  {Json::array({"hunter2-SECRET"}), "array", "hunter2"},
                  {false, "boolean", "false"}};
        // Null is wrong only for a required text; for an optional one it means absent, which is
        // why the expected kind there reads "a string or null".
        if (a.kind == Kind::Text) wrongs.push_back({nullptr, "null", ""});
        expected = a.kind == Kind::Text ? "a string" : "a string or null";
      }
      for (const auto& wrong : wrongs) {
        SCOPED_TRACE(c.name + " " + a.key + " as " + wrong.sent_kind);
        ShellWorld w;
        Json args = c.valid;
        args[a.key] = wrong.value;
        auto r = w.invoke(c.name, args);
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error(),
            invalid(a.key, c.name, "invalid type: " + wrong.sent_kind + ", expected " + expected));
        // The guard is needed because searching for an empty string finds it at position 0, which
        // would fail the check.
        if (!wrong.trace.empty()) {
          EXPECT_EQ(r.error().find(wrong.trace), std::string::npos);
        }
        expect_untouched(w);
      }
    }
  }
}

TEST(InvokeHandlerTest, ArgumentsAreTakenInTableOrder) {
  ShellWorld w;
  // Three things are wrong here: apiKey and secret are missing and passphrase is a number. Only
  // the first in table order is reported, although passphrase is the one key sent.
  auto r = w.invoke("register_api_key", {{"passphrase", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), invalid("apiKey", "register_api_key",
                               "command register_api_key missing required key apiKey"));
}

TEST(InvokeHandlerTest, ExtraKeysAndANonObjectArgumentAreIgnoredWhereNothingIsNeeded) {
  for (const auto& c : kTable) {
    SCOPED_TRACE(c.name);
    // Two worlds, because a command such as set_autostart changes its shell, and the second reply
    // must not depend on the first call.
    ShellWorld plain, extra;
    Json with_extra = c.valid;
    with_extra["unexpected"] = Json{{"deep", {1, 2, 3}}};
    with_extra["ApiKey"] = 7;  // keys are matched exactly
    auto a = plain.invoke(c.name, c.valid);
    auto b = extra.invoke(c.name, with_extra);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      // Trace ids are fresh per report; every other reply is the same.
      if (c.name != "report_client_error" && c.name != "submit_feedback") {
        EXPECT_EQ(*a, *b);
      }
    } else {
      // The transport's text names how long a refused connection took.
      const std::regex elapsed("after [0-9]+ ms");
      EXPECT_EQ(std::regex_replace(a.error(), elapsed, ""),
                std::regex_replace(b.error(), elapsed, ""));
    }
  }
  ShellWorld w;
  // get_strategies takes no arguments, so an array in place of the object does no harm.
  auto r = w.invoke("get_strategies", Json::array({1, 2}));
  EXPECT_TRUE(r);
}

TEST(InvokeHandlerTest, NamesOutsideTheTableAreNotFound) {
  // Near misses of a real name: one letter short, other case, a trailing space or newline. Names
  // are matched exactly, with no trimming or case folding.
  for (std::string name : {"get_app_stat", "Get_App_State", "GET_APP_STATE", "get_app_state ", "",
                           "plugin:notification|notify", "get_app_state\n"}) {
    SCOPED_TRACE(name);
    ShellWorld w;
    auto r = w.invoke(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command " + name + " not found");
    EXPECT_FALSE(lane_of(name));
  }
}

TEST(InvokeHandlerTest, RepliesOfAFreshShellInTheirJsonForm) {
  const std::string unconfigured =
      "설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다";
  struct Case {
    std::string command;
    Json args;
    std::string reply;  // compact JSON text, or the error text when `fails`
    bool fails = false;
  };
  // Each case runs in its own shell, so no row sees an earlier row's change. The cap " 100.50 "
  // comes back as "100.5": the spaces and the closing zero are dropped.
  const std::vector<Case> cases = {
      {"get_app_state", Json::object(),
       R"({"configured":false,"state":"unconfigured","recovery_pending":0,"alarm":null,)"
       R"("auto_rebalance":false,"budget_cap_usdt":null,"last_cycle":null,"awaiting_sale":null})"},
      {"get_portfolio", Json::object(), unconfigured, true},
      {"get_positions", Json::object(), unconfigured, true},
      {"trigger_manual_run", Json::object(), unconfigured, true},
      {"retry_pending_run", Json::object(), unconfigured, true},
      {"get_strategies", Json::object(),
       R"([{"id":"composite_equal_k10","label":"밸런스드","description":"가치·모멘텀·퀄리티 )"
       R"(3팩터 균등가중 — 위험조정수익 기준 최종 채택안.","total_return_pct":"+735.11%",)"
       R"("max_drawdown_pct":"7.41%","sharpe":"2.142","active":true},)"
       R"({"id":"value_tilt_k10","label":"밸류 중심","description":"가치 60% 비중 — 낙폭이 )"
       R"(가장 얕고, 완만하게 우상향.","total_return_pct":"+780.34%","max_drawdown_pct":)"
       R"("5.77%","sharpe":"2.106","active":false},)"
       R"({"id":"momentum_only_k10","label":"모멘텀","description":"12-1 모멘텀 단일 팩터 — )"
       R"(총수익은 가장 높지만 낙폭도 가장 크다.","total_return_pct":"+970.22%",)"
       R"("max_drawdown_pct":"14.51%","sharpe":"2.036","active":false}])"},
      {"set_strategy",
       {{"strategyId", "value_tilt_k10"}},
       R"({"id":"value_tilt_k10","label":"밸류 중심","description":"가치 60% 비중 — 낙폭이 )"
       R"(가장 얕고, 완만하게 우상향.","total_return_pct":"+780.34%","max_drawdown_pct":)"
       R"("5.77%","sharpe":"2.106","active":true})"},
      {"set_auto_rebalance", {{"enabled", true}}, "true"},
      {"set_auto_rebalance", {{"enabled", false}}, "false"},
      {"set_autostart", {{"enabled", true}}, "true"},
      {"set_autostart", {{"enabled", false}}, "false"},
      {"set_budget_cap", {{"usdt", " 100.50 "}}, R"("100.5")"},
      {"set_budget_cap", {{"usdt", nullptr}}, "null"},
      {"set_budget_cap", Json::object(), "null"},
      {"discard_api_key", Json::object(), "null"},
      {"open_okx_guide", Json::object(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    ShellWorld w;
    auto r = w.invoke(c.command, c.args);
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.reply);
    } else {
      // The streamed error() is evaluated only when the assertion fails, that is, when the reply
      // does hold an error.
      ASSERT_TRUE(r) << r.error();
      // Compared as text and not as parsed JSON, so the order of the keys is pinned along with
      // their values.
      EXPECT_EQ(compact_json(*r), c.reply);
    }
  }
}

TEST(InvokeHandlerTest, HugeAndHostileTextsAreRefusedAndChangeNothing) {
  const std::string huge(1 << 20, 'x');
  // The length is given because the literal contains a zero byte, where the plain constructor
  // would stop after "a". Seven covers the six characters and the literal's closing zero.
  const std::string hostile = std::string("a\0b\r\n\x7f", 7) + "\"}{" + huge;
  struct Case {
    std::string command;
    Json args;
    // Only the start is compared, since some of these errors go on to quote the text that was
    // sent.
    std::string error_prefix;
  };
  // Each value is shaped to reach one particular check. A 1 with 40 zeros is a well-formed number,
  // so it is refused for its size; the 200-byte cuts stay below the length limits for URL and
  // token, so the scheme and control character checks answer.
  const std::vector<Case> cases = {
      {"set_strategy", {{"strategyId", hostile}}, "셸 설정 저장/조회 오류: 알 수 없는 전략: "},
      {"get_backtest_curve", {{"strategyId", huge}}, "코어 오류: unknown strategy id"},
      {"set_budget_cap",
       {{"usdt", huge}},
       "셸 설정 저장/조회 오류: 운용 한도는 숫자(USDT)로 입력하세요"},
      {"set_budget_cap",
       {{"usdt", "1" + std::string(40, '0')}},
       "셸 설정 저장/조회 오류: 운용 한도는 너무 큰 수이거나 소수 자리가 너무 많습니다"},
      {"set_subscription",
       {{"serverUrl", hostile.substr(0, 200)}, {"token", "t"}},
       "셸 설정 저장/조회 오류: server_url은 http:// 또는 https:// 로 시작해야 한다"},
      {"set_subscription",
       {{"serverUrl", "https://a.example"}, {"token", hostile.substr(0, 200)}},
       "셸 설정 저장/조회 오류: 구독 토큰에 제어 문자가 있다"},
      {"submit_feedback",
       {{"category", hostile}, {"message", huge}},
       "문의/버그 신고 전송 실패: 잘못된 분류"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ShellWorld w;
    auto r = w.invoke(c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error().substr(0, 200);
    expect_untouched(w);
  }
}

// Page text comes back in an error only as a short prefix (the page passes its errors on to
// report_client_error); a server URL or token longer than any real one is refused, not stored.
TEST(InvokeHandlerTest, PageTextIsQuotedOnlyInPartAndOversizedCredentialsAreRefused) {
  const std::string mb(1 << 20, 'x');
  std::string korean;  // three bytes a character: a cut in the wrong place splits one
  while (korean.size() < (1 << 20)) korean += "전략";
  const std::string ellipsis = "…";
  struct Case {
    std::string what;
    std::string command;
    Json args;
    std::string reply;
  };
  // The first four errors quote a prefix and an ellipsis; the URL and token errors name the limit
  // and quote nothing.
  const std::vector<Case> cases = {
      {"command name", mb, Json::object(), "Command " + mb.substr(0, 64) + ellipsis + " not found"},
      {"Korean command name", korean, Json::object(),
       "Command " + utf8_prefix(korean, 64) + ellipsis + " not found"},
      {"strategy id",
       "set_strategy",
       {{"strategyId", mb}},
       "셸 설정 저장/조회 오류: 알 수 없는 전략: " + mb.substr(0, 64) + ellipsis},
      {"Korean strategy id",
       "set_strategy",
       {{"strategyId", korean}},
       "셸 설정 저장/조회 오류: 알 수 없는 전략: " + utf8_prefix(korean, 64) + ellipsis},
      {"server URL",
       "set_subscription",
       {{"serverUrl", "https://a.example/" + mb}, {"token", "t"}},
       "셸 설정 저장/조회 오류: server_url이 너무 길다 — 2048바이트 이하의 주소여야 한다"},
      {"token",
       "set_subscription",
       {{"serverUrl", "https://a.example"}, {"token", mb}},
       "셸 설정 저장/조회 오류: 구독 토큰이 너무 길다 — 8192바이트 이하의 토큰이어야 한다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShellWorld w;
    auto r = w.invoke(c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.reply) << r.error().substr(0, 200);
    // Catches a split character: at three bytes each, 21 Korean characters take 63 bytes, so a
    // plain cut after 64 would leave one byte of the next.
    EXPECT_TRUE(utf8_valid(r.error()));
    expect_untouched(w);
  }

  // The longest accepted values still go through.
  ShellWorld w;
  auto r =
      w.invoke("set_subscription", {{"serverUrl", "https://a.example/" + std::string(2030, 'p')},
                                    {"token", std::string(8192, 't')}});
  ASSERT_TRUE(r) << r.error().substr(0, 200);
}

TEST(InvokeHandlerTest, AnExceptionFromABodyIsReportedAndAnswered) {
  // Throws where the interface would return an error value, so the failure reaches the dispatcher
  // as an exception from the command's body.
  class ThrowingStore final : public platform::CredentialStore {
   public:
    std::expected<std::unique_ptr<platform::CredentialEntry>, platform::CredentialStoreError> open(
        std::string_view, std::string_view) override {
      throw std::runtime_error("keyring exploded");
    }
  };
  ShellWorld w;
  // Must be replaced before the call; the rest of the world stays as built.
  w.state.env.credentials = std::make_shared<ThrowingStore>();
  auto r = w.invoke("discard_api_key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "명령 실행 중 예기치 못한 내부 오류: keyring exploded");
  // One report for one exception, with the command's name in front of the exception's text.
  EXPECT_EQ(w.panics, (std::vector<std::string>{"command discard_api_key: keyring exploded"}));
  EXPECT_TRUE(w.invoke("get_app_state")) << "the next command is served";
}

TEST(InvokeAsyncTest, AsyncCommandsRunAsRuntimeTasks) {
  ShellWorld w;
  // Two layers: the optional tells whether the callback ran, the reply inside it whether the
  // command succeeded.
  std::optional<InvokeReply> got;
  invoke_async(w.state, "get_strategies", Json::object(),
               [&](InvokeReply r) { got = std::move(r); });
  // Checked straight after the call, so the callback must have run before invoke_async returned.
  ASSERT_TRUE(got);
  EXPECT_EQ(w.runtime->spawned + w.runtime->spawned_blocking, 0)
      << "a main command is answered on the calling thread";

  // From here on the runtime takes no blocking task, so the callback has to be called at once with
  // the command's own error text.
  w.runtime->refuse_blocking = true;
  // Cleared so that the previous reply cannot pass for the next one.
  got.reset();
  invoke_async(w.state, "get_public_ip", Json::object(),
               [&](InvokeReply r) { got = std::move(r); });
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(),
            "공인 IP 확인 실패: 조회 작업을 시작하지 못함: 런타임이 작업을 받지 않음");
  got.reset();
  // `contact` may be left out as an optional text, so the arguments pass and the error comes from
  // starting the task.
  invoke_async(w.state, "submit_feedback", {{"category", "bug"}, {"message", "m"}},
               [&](InvokeReply r) { got = std::move(r); });
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(),
            "문의/버그 신고 전송 실패: 작업을 시작하지 못함: 런타임이 작업을 받지 않음");
}

}  // namespace
}  // namespace morvik::shell
