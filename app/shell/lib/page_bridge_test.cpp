#include "app/shell/lib/page_bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/shell/commands/invoke_handler.h"

namespace morvik::shell {
namespace {

// A page's promise: settled once, with the JSON text or the error text.
struct Settled {
  bool resolved = false;
  std::string text;
};

class RecordingReply final : public platform::PageReply {
 public:
  explicit RecordingReply(std::shared_ptr<std::promise<Settled>> p) : promise_(std::move(p)) {}
  void resolve(std::string json) override { promise_->set_value({true, std::move(json)}); }
  void reject(std::string message) override { promise_->set_value({false, std::move(message)}); }

 private:
  std::shared_ptr<std::promise<Settled>> promise_;
};

class StubFacilities final : public FacilityCommands {
 public:
  std::optional<CommandResult> call(std::string_view facility, std::string_view command,
                                    const nlohmann::json& args) override {
    if (facility == "notification" && command == "notify")
      return nlohmann::ordered_json{{"shown", args.value("title", "")}};
    return std::nullopt;
  }
};

class PageBridgeTest : public testing::Test {
 protected:
  PageBridgeTest()
      : table_(AccessTable::expand(main_window_grant())),
        command_thread_("test-commands"),
        bridge_(table_,
                {.invoke = [this](std::string_view command, const nlohmann::json& args)
                     -> CommandResult { return invoke(command, args); },
                 .route_of = route_of,
                 .invoke_async =
                     [this](std::string_view command, nlohmann::json args,
                            std::function<void(CommandResult)> done) {
                       ++async_spawned_;
                       std::thread([this, command = std::string(command), args, done] {
                         done(invoke(command, args));
                       }).detach();
                     },
                 .spawn =
                     [](std::function<void()> task) {
                       std::thread(std::move(task)).detach();
                       return true;
                     }},
                command_thread_, facilities_) {}

  CommandResult invoke(std::string_view command, const nlohmann::json& args) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::string(command));
    }
    changed_.notify_all();
    if (command == "trigger_manual_run") {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return run_released_; });
    }
    if (command == "throws") throw std::runtime_error("boom");
    if (command == "fails")
      return std::unexpected(std::string(R"(코어 오류: "quoted" \ line
break)"));
    nlohmann::ordered_json reply;
    reply["state"] = std::string(command);
    reply["args"] = args;
    reply["a_null"] = nullptr;
    return reply;
  }

  std::future<Settled> send(const std::string& body, bool local = true,
                            const std::string& label = "main") {
    auto promise = std::make_shared<std::promise<Settled>>();
    auto future = promise->get_future();
    bridge_.handle({.window_label = label, .local_ui = local, .body = body},
                   std::make_unique<RecordingReply>(promise));
    return future;
  }

  static Settled get(std::future<Settled>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
  }

  // Waits until the command thread has begun the run.
  void wait_for_run_start() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [this] {
      return std::find(calls_.begin(), calls_.end(), "trigger_manual_run") != calls_.end();
    }));
  }

  void release_run() {
    {
      std::lock_guard lock(mutex_);
      run_released_ = true;
    }
    released_.notify_all();
  }

  AccessTable table_;
  StubFacilities facilities_;
  CommandThread command_thread_;
  PageBridge bridge_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable changed_;
  bool run_released_ = false;
  std::vector<std::string> calls_;
  std::atomic<int> async_spawned_{0};
};

TEST_F(PageBridgeTest, RepliesCarryTheJsonInKeyOrderAndErrorTextsUnchanged) {
  auto ok = send(R"({"cmd":"get_strategies","args":{"strategyId":"x"}})");
  const Settled answer = get(ok);
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.text, R"({"state":"get_strategies","args":{"strategyId":"x"},"a_null":null})");
  auto failed = send(R"({"cmd":"fails"})");
  const Settled error = get(failed);
  EXPECT_FALSE(error.resolved);
  EXPECT_EQ(error.text, "코어 오류: \"quoted\" \\ line\nbreak");
  auto thrown = send(R"({"cmd":"throws"})");
  EXPECT_EQ(get(thrown).text, "명령 처리 중 예기치 않은 오류");
  auto no_args = send(R"({"cmd":"get_portfolio"})");
  EXPECT_EQ(get(no_args).text, R"({"state":"get_portfolio","args":{},"a_null":null})");
}

TEST_F(PageBridgeTest, RefusesCallsFromOutsideTheAppsOwnPage) {
  auto remote = send(R"({"cmd":"get_app_state"})", /*local=*/false);
  const Settled r = get(remote);
  EXPECT_FALSE(r.resolved);
  EXPECT_NE(r.text.find("호출 거부"), std::string::npos);
  auto facility = send(R"({"facility":"notification","cmd":"notify"})", /*local=*/false);
  EXPECT_FALSE(get(facility).resolved);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PageBridgeTest, MalformedCallsAreRefusedWithTheirReason) {
  for (const char* body :
       {"", "not json", "[]", "\"get_app_state\"", "{}", R"({"cmd":7})", R"({"cmd":null})",
        R"({"cmd":"get_app_state","args":[1]})", R"({"cmd":"get_app_state","args":"x"})",
        R"({"facility":3,"cmd":"notify"})", R"({"cmd":"get_app_state")"}) {
    auto f = send(body);
    const Settled s = get(f);
    EXPECT_FALSE(s.resolved) << body;
    EXPECT_TRUE(s.text.starts_with("호출 형식 오류: ")) << body << " -> " << s.text;
  }
  EXPECT_TRUE(calls_.empty());
}

// `depth` arrays nested inside each other around `inner`: "[[...inner...]]".
std::string nested_arrays(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `depth` objects nested inside each other: {"a":{"a":...{}...}}.
std::string nested_objects(size_t depth) {
  std::string out;
  for (size_t i = 1; i < depth; ++i) out += R"({"a":)";
  out += "{}";
  out += std::string(depth - 1, '}');
  return out;
}

// A call of `command` whose body is exactly `size` bytes long, padded with one string argument.
std::string call_of_size(size_t size) {
  const std::string head = R"({"cmd":"get_portfolio","args":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Whatever a script posts is answered, and a body too long or too deep is refused before it is
// parsed: the page's message is one level, its args a second, so args may hold 126 more.
TEST_F(PageBridgeTest, BodiesTooLongOrTooDeepAreRefusedNotParsed) {
  const std::string deep = "호출 형식 오류: 중첩이 128단계보다 깊음";
  const std::string long_body = "호출 형식 오류: 본문이 1 MiB보다 큼";
  auto in_args = [](const std::string& value) {
    return R"({"cmd":"get_portfolio","args":{"v":)" + value + "}}";
  };
  const struct {
    std::string name;
    std::string body;
    std::optional<std::string> refusal;  // nothing: the call reaches the command
  } cases[] = {
      {"arrays 10^3 deep", in_args(nested_arrays(1000)), deep},
      {"arrays 10^5 deep", in_args(nested_arrays(100'000)), deep},
      {"arrays 10^6 deep", in_args(nested_arrays(1'000'000)), long_body},
      {"arrays 10^6 deep, not closed", std::string(1'000'000, '['), deep},
      {"objects 10^5 deep", in_args(nested_objects(100'000)), deep},
      {"objects 10^6 deep", in_args(nested_objects(1'000'000)), long_body},
      {"the message itself 10^5 deep", nested_arrays(100'000), deep},
      {"16 MiB", call_of_size(16 << 20), long_body},
      {"1 MiB and one byte", call_of_size(kMaxPageBodyBytes + 1), long_body},
      {"exactly 1 MiB", call_of_size(kMaxPageBodyBytes), std::nullopt},
      {"128 levels in all", in_args(nested_arrays(126)), std::nullopt},
      {"129 levels in all", in_args(nested_arrays(127)), deep},
      {"brackets inside a string", in_args('"' + std::string(100'000, '[') + '"'), std::nullopt},
  };
  size_t reached = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = send(c.body);
    const Settled s = get(f);
    if (c.refusal) {
      EXPECT_FALSE(s.resolved);
      EXPECT_EQ(s.text, *c.refusal);
    } else {
      EXPECT_TRUE(s.resolved) << s.text.substr(0, 200);
      ++reached;
    }
  }
  std::lock_guard lock(mutex_);
  EXPECT_EQ(calls_.size(), reached) << "a refused body never reaches a command";
}

TEST_F(PageBridgeTest, PollsAreAnsweredWhileARunHoldsTheCommandThread) {
  auto run = send(R"({"cmd":"trigger_manual_run"})");
  wait_for_run_start();
  auto queued = send(R"({"cmd":"get_portfolio"})");
  // get_app_state and report_client_error do not queue behind the run: answered before it ends.
  auto state = send(R"({"cmd":"get_app_state"})");
  EXPECT_EQ(state.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(get(state).resolved);
  auto report = send(R"({"cmd":"report_client_error","args":{"source":"ui:error","message":"m"}})");
  EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the other commands wait their turn";
  release_run();
  EXPECT_TRUE(get(run).resolved);
  EXPECT_TRUE(get(queued).resolved);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"trigger_manual_run", "get_app_state",
                                              "report_client_error", "get_portfolio"}));
}

TEST_F(PageBridgeTest, AsynchronousCommandsRunOnTheRuntimeNotTheCommandThread) {
  auto run = send(R"({"cmd":"trigger_manual_run"})");
  wait_for_run_start();
  auto feedback = send(R"({"cmd":"submit_feedback","args":{"category":"bug"}})");
  EXPECT_TRUE(get(feedback).resolved) << "not held behind the run";
  EXPECT_EQ(async_spawned_.load(), 1);
  release_run();
  EXPECT_TRUE(get(run).resolved);
}

TEST_F(PageBridgeTest, FacilityCommandsPassTheAccessTable) {
  auto shown = send(R"({"facility":"notification","cmd":"notify","args":{"title":"t"}})");
  const Settled s = get(shown);
  EXPECT_TRUE(s.resolved);
  EXPECT_EQ(s.text, R"({"shown":"t"})");
  const std::pair<const char*, const char*> refused[] = {
      {R"({"facility":"updater","cmd":"check"})", "허용되지 않은 명령: updater.check"},
      {R"({"facility":"updater","cmd":"download_and_install"})",
       "허용되지 않은 명령: updater.download_and_install"},
      {R"({"facility":"window","cmd":"show"})", "허용되지 않은 명령: window.show"},
      {R"({"facility":"window","cmd":"is_visible"})",
       "이 프로그램이 제공하지 않는 명령: window.is_visible"},
  };
  for (const auto& [body, text] : refused) {
    auto f = send(body);
    const Settled r = get(f);
    EXPECT_FALSE(r.resolved) << body;
    EXPECT_EQ(r.text, text);
  }
  auto other_window = send(R"({"facility":"notification","cmd":"notify"})", true, "other");
  EXPECT_EQ(get(other_window).text, "허용되지 않은 명령: notification.notify");
  // The program's own commands never meet the table, whatever their name.
  auto own = send(R"({"cmd":"show"})");
  EXPECT_TRUE(get(own).resolved);
}

// A long name in a refusal is cut before a character, never inside one: the page is handed text.
TEST_F(PageBridgeTest, LongNamesInRefusalsAreCutBetweenCharacters) {
  std::string name;
  for (int i = 0; i < 30; ++i) name += "가";  // 3 bytes each: the 64th byte is inside the 22nd
  auto f = send(R"({"facility":")" + name + R"(","cmd":"x"})");
  std::string expected = "허용되지 않은 명령: ";
  for (int i = 0; i < 21; ++i) expected += "가";
  EXPECT_EQ(get(f).text, expected + "….x");
}

}  // namespace
}  // namespace morvik::shell
