// The scheduler's passes with time moved by hand: start delay and period, automatic runs only
// while the switch is on and an engine exists, the repeat filter, the update-check cadence and
// a cycle that throws. The engine is the real one against the loopback fakes and a real store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/core/testing/engine_world.h"
#include "app/shell/scheduler/scheduler.h"
#include "app/shell/testing/recording_notifier.h"
#include "platform/testing/manual_time.h"

namespace morvik::shell {
namespace {

using namespace std::chrono_literals;
using core::NotifyKind;
using core::test::EngineWorld;
using platform::test::ManualTime;
using test::RecordingNotifier;
using test::ShownNotification;

const std::vector<std::pair<std::string, std::string>> kHalfHalf = {{"AAPL", "0.5"},
                                                                    {"MSFT", "0.5"}};

// Records the (exact monotonic) time at which each check started; may take time itself.
class CountingUpdateCheck final : public PeriodicUpdateCheck {
 public:
  explicit CountingUpdateCheck(ManualTime& time) : time_(time) {}
  void run() override {
    started.push_back(time_.steady().now());
    time_.advance(takes);
  }
  std::vector<SteadyTime> started;
  std::chrono::seconds takes{0};

 private:
  ManualTime& time_;
};

// Polls `ready` until it holds or a generous bound has passed; true when it held.
bool eventually(const std::function<bool()>& ready) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class SchedulerTest : public testing::Test {
 protected:
  void SetUp() override {
    w.list("AAPL", "100", "100");
    w.list("MSFT", "50", "50");
    w.set_usdt("1010");
    shared = std::make_shared<SchedulerShared>(true, std::nullopt);
    core = std::make_shared<CoreState>();
    notifier = std::make_shared<RecordingNotifier>();
    updates = std::make_shared<CountingUpdateCheck>(time);
  }

  void put_engine(core::test::HookedTransport** hook = nullptr) {
    auto slot = core->lock();
    ASSERT_TRUE(slot);
    slot->replace(std::make_unique<core::RebalanceRunner>(w.must_engine(hook)));
  }
  bool has_engine() {
    auto slot = core->lock();
    return slot && static_cast<bool>(*slot);
  }

  SchedulerDeps deps() {
    return SchedulerDeps{
        .shared = shared,
        .core = core,
        .notifier = notifier,
        .update_check = updates,
        .report_panic = [this](const std::string& what) { panics.push_back(what); },
        .rebuild_engine =
            [this]() -> std::expected<std::unique_ptr<core::RebalanceRunner>, ShellError> {
          ++rebuilds;
          if (rebuild_error) return std::unexpected(ShellError::settings(*rebuild_error));
          return std::make_unique<core::RebalanceRunner>(w.must_engine());
        },
        .clock = &time,
        .steady = &time.steady(),
        .sleeper = &time,
    };
  }

  EngineWorld w;
  ManualTime time;
  std::shared_ptr<SchedulerShared> shared;
  std::shared_ptr<CoreState> core;
  std::shared_ptr<RecordingNotifier> notifier;
  std::shared_ptr<CountingUpdateCheck> updates;
  std::vector<std::string> panics;
  int rebuilds = 0;
  std::optional<std::string> rebuild_error;  // set: the rebuild fails with it
};

TEST(RepeatFilterTest, LetsTheSameKeyThroughOncePerSixHours) {
  SchedulerShared shared(false, std::nullopt);
  const SteadyTime t0{std::chrono::hours(1)};
  struct Step {
    std::chrono::nanoseconds after;  // since t0
    std::string key;
    bool shown;
  };
  const std::vector<Step> steps = {
      {0s, "artifact_invalid:A", true},
      {300s, "artifact_invalid:A", false},
      {300s, "artifact_invalid:B", true},             // another message is another key
      {300s, "verify_mismatch:A", true},              // another outcome too
      {21599s + 900ms, "artifact_invalid:A", false},  // held repeats do not move the window
      {21600s, "artifact_invalid:A", true},
      {21600s + 21599s, "artifact_invalid:A", false},
      {43200s, "artifact_invalid:A", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key + " after " + std::to_string(s.after.count()) + " ns");
    EXPECT_EQ(let_notification_through(shared, s.key, t0 + s.after), s.shown);
  }
  // Only the keys still inside their window are kept.
  EXPECT_EQ(shared.notified.size(), 1u);
}

TEST_F(SchedulerTest, StartDelayThenPeriodAfterEveryPass) {
  shared->auto_rebalance = false;
  Scheduler(deps()).run(3);
  EXPECT_EQ(time.sleeps(), (std::vector<std::chrono::milliseconds>{10s, 300s, 300s, 300s}));
  EXPECT_FALSE(last_cycle_snapshot(*shared)) << "no run while the switch is off";
  EXPECT_EQ(updates->started.size(), 1u) << "the first pass checks for updates in every case";
  EXPECT_EQ(updates->started[0].time_since_epoch(), 10s);
}

TEST_F(SchedulerTest, UpdateChecksEveryTwelveHoursFromTheStartOfThePrevious) {
  shared->auto_rebalance = false;
  updates->takes = 2000s;  // a slow check does not push the next one later
  Scheduler(deps()).run(300);
  std::vector<long long> starts;
  for (auto t : updates->started) {
    starts.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }
  // Passes start 10 s in and then every 300 s after a pass ends (a check adds its 2000 s).
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0], 10);
  EXPECT_GE(starts[1] - starts[0], 43200);
  EXPECT_LT(starts[1] - starts[0], 43200 + 300);
  EXPECT_GE(starts[2] - starts[1], 43200);
  EXPECT_LT(starts[2] - starts[1], 43200 + 300);
}

TEST_F(SchedulerTest, UpdateCheckIsDueAtTwelveHoursExactly) {
  shared->auto_rebalance = false;
  Scheduler s(deps());
  s.pass();
  time.advance(43199s + 900ms);
  s.pass();
  EXPECT_EQ(updates->started.size(), 1u);
  time.advance(100ms);
  s.pass();
  EXPECT_EQ(updates->started.size(), 2u);
}

TEST_F(SchedulerTest, RunsOnlyWithTheSwitchOnAndAnEngineInTheSlot) {
  Scheduler s(deps());
  // Switch on, slot empty: nothing recorded.
  s.pass();
  EXPECT_FALSE(last_cycle_snapshot(*shared));
  EXPECT_TRUE(w.signal.requests_to("/v1/artifact/latest").empty());

  // Switch off, engine present: no run.
  put_engine();
  shared->auto_rebalance = false;
  s.pass();
  EXPECT_FALSE(last_cycle_snapshot(*shared));
  EXPECT_TRUE(w.signal.requests_to("/v1/artifact/latest").empty());

  // Switch on: an automatic run, recorded with the clock's time; idle shows nothing.
  shared->auto_rebalance = true;
  s.pass();
  auto last = last_cycle_snapshot(*shared);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (LastCycle{std::nullopt, "auto", "idle", time.now()}));
  EXPECT_EQ(w.signal.requests_to("/v1/artifact/latest").size(), 1u);
  EXPECT_TRUE(notifier->asked().empty());

  // No runner slot registered at all: the run part is skipped without a word.
  SchedulerDeps none = deps();
  none.core = nullptr;
  Scheduler(std::move(none)).pass();
  EXPECT_EQ(w.signal.requests_to("/v1/artifact/latest").size(), 1u);
}

TEST_F(SchedulerTest, ASwitchTurnedOffWhileThePassWaitsForTheSlotMakesNoRun) {
  struct Case {
    std::string name;
    bool portfolio_read;  // the holder reads the portfolio through the engine; else a plain hold
    bool switch_off;
    bool program_ending = false;  // a quit that waits for the holder's run begins meanwhile
  };
  for (const Case& c : std::vector<Case>{
           {"a key registration holds the slot", false, true},
           {"a portfolio read holds the slot", true, true},
           {"the program begins to end: the exit, not the pass, follows", true, false, true},
           {"the switch stays on: the waiting pass runs", false, false},
       }) {
    SCOPED_TRACE(c.name);
    shared = std::make_shared<SchedulerShared>(true, std::nullopt);
    core = std::make_shared<CoreState>();
    notifier = std::make_shared<RecordingNotifier>();
    w.exchange.clear_requests();
    w.publish(EngineWorld::artifact_spec(kHalfHalf));
    core::test::HookedTransport* hook = nullptr;
    put_engine(&hook);
    const size_t fetched_before = w.signal.requests_to("/v1/artifact/latest").size();

    std::promise<void> holding, release;
    auto release_gate = release.get_future().share();
    std::thread holder([&] {
      auto slot = core->lock();
      EXPECT_TRUE(slot && *slot);
      if (c.portfolio_read && slot && *slot) {
        // Held at its first exchange request, as a slow answer would hold it.
        hook->before = [&, fired = false](uint64_t) mutable {
          if (fired) return;
          fired = true;
          holding.set_value();
          release_gate.wait();
        };
        EXPECT_TRUE((*slot)->query_portfolio());
        hook->before = nullptr;
      } else {
        holding.set_value();
        release_gate.wait();
      }
    });
    holding.get_future().wait();

    std::thread pass([&] { Scheduler(deps()).pass(); });
    ASSERT_TRUE(eventually([&] { return core->waiting() == 1; })) << "the pass waits for the slot";
    if (c.switch_off) shared->auto_rebalance = false;
    if (c.program_ending) core->begin_ending();
    release.set_value();
    holder.join();
    pass.join();

    const size_t fetched = w.signal.requests_to("/v1/artifact/latest").size() - fetched_before;
    if (c.switch_off || c.program_ending) {
      EXPECT_EQ(w.order_posts(), 0u);
      EXPECT_EQ(fetched, 0u);
      EXPECT_FALSE(last_cycle_snapshot(*shared)) << "nothing recorded";
      EXPECT_TRUE(notifier->asked().empty());
    } else {
      EXPECT_EQ(w.order_posts(), 2u);
      auto last = last_cycle_snapshot(*shared);
      ASSERT_TRUE(last);
      EXPECT_EQ(last->trigger, "auto");
      EXPECT_EQ(last->outcome, "executed");
    }
    EXPECT_EQ(core->waiting(), 0);
  }
}

TEST_F(SchedulerTest, AlertsPassTheRepeatFilterAndAFailedShowStillCounts) {
  // A signature over other bytes: every pass ends artifact_invalid with the same alarm.
  auto spec = EngineWorld::artifact_spec(kHalfHalf);
  const std::string payload = morvik::test::artifact_payload(spec);
  w.signal.set_envelope(spec.strategy_id, morvik::test::artifact_envelope(
                                              payload, w.signal.signer().sign(payload + " ")));
  put_engine();
  notifier->fail_with("ServiceUnknown");
  Scheduler(deps()).run(80);  // 10 s + 80 passes of 300 s: about 6 h 40 min
  const ShownNotification alert{NotifyKind::Alert, "아티팩트 서명 검증 실패 (A1)"};
  // The first (failed) show counts as let through; the next is 21,600 s later (pass 73).
  EXPECT_EQ(notifier->asked(), (std::vector<ShownNotification>{alert, alert}));
  auto last = last_cycle_snapshot(*shared);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, "artifact_invalid");
  EXPECT_EQ(last->detail, alert.message);
}

TEST_F(SchedulerTest, RebalancedIsShownEveryTimeAndNeverEntersTheFilter) {
  const std::string first = w.publish(EngineWorld::artifact_spec(kHalfHalf));
  put_engine();
  Scheduler s(deps());
  s.pass();
  // A newer artifact chained to the first, executed on the next pass with the same message.
  w.publish(EngineWorld::artifact_spec({{"AAPL", "1"}}, first));
  s.pass();
  const ShownNotification done{NotifyKind::Rebalanced,
                               "리밸런싱 주문이 체결 확인까지 완료되었습니다."};
  EXPECT_EQ(notifier->asked(), (std::vector<ShownNotification>{done, done}));
  EXPECT_TRUE(shared->notified.empty());
}

TEST_F(SchedulerTest, AThrowingCycleIsAPanicRecordedAsErrorAndTheEngineIsRebuilt) {
  w.publish(EngineWorld::artifact_spec(kHalfHalf));
  core::test::HookedTransport* hook = nullptr;
  put_engine(&hook);
  hook->before = [](uint64_t) { throw std::runtime_error("transport exploded"); };

  Scheduler s(deps());
  s.pass();
  EXPECT_EQ(panics, (std::vector<std::string>{"transport exploded"}));
  auto last = last_cycle_snapshot(*shared);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, "error");
  EXPECT_EQ(last->detail, "예기치 못한 내부 오류로 실행이 중단되었습니다: transport exploded");
  ASSERT_EQ(notifier->asked().size(), 1u);
  EXPECT_EQ(notifier->asked()[0].kind, NotifyKind::Alert);
  EXPECT_EQ(rebuilds, 1);
  EXPECT_FALSE(core->poisoned()) << "commands keep working";
  EXPECT_TRUE(has_engine());

  // The rebuilt engine (its own transport, no hook) finds the interrupted run in the store.
  s.pass();
  last = last_cycle_snapshot(*shared);
  ASSERT_TRUE(last);
  EXPECT_NE(last->outcome, "error");
  EXPECT_EQ(updates->started.size(), 1u) << "the thread went on to its update check";
}

TEST_F(SchedulerTest, AFailedRebuildIsNotifiedOnceAndTriedAgainAtEachPass) {
  w.publish(EngineWorld::artifact_spec(kHalfHalf));
  core::test::HookedTransport* hook = nullptr;
  put_engine(&hook);
  hook->before = [](uint64_t) { throw std::runtime_error("transport exploded"); };
  rebuild_error = "구독 토큰 키체인 조회 실패: locked";
  const ShownNotification rebuild_alert{
      NotifyKind::Alert, "셸 설정 저장/조회 오류: 구독 토큰 키체인 조회 실패: locked"};
  auto rebuild_alerts = [&] {
    const std::vector<ShownNotification> asked = notifier->asked();
    return std::count(asked.begin(), asked.end(), rebuild_alert);
  };

  Scheduler s(deps());
  s.pass();
  EXPECT_EQ(rebuilds, 1);
  EXPECT_FALSE(has_engine());
  EXPECT_EQ(rebuild_alerts(), 1);
  ASSERT_EQ(notifier->asked().size(), 2u) << "the run's own alert, then the rebuild's";
  EXPECT_EQ(notifier->asked()[0].kind, NotifyKind::Alert);
  const auto failed_run = last_cycle_snapshot(*shared);
  ASSERT_TRUE(failed_run);
  EXPECT_EQ(failed_run->outcome, "error");

  // Still failing, with the switch off: tried again, not told again, nothing recorded.
  shared->auto_rebalance = false;
  time.advance(300s);
  s.pass();
  EXPECT_EQ(rebuilds, 2);
  EXPECT_FALSE(has_engine());
  EXPECT_EQ(notifier->asked().size(), 2u);
  EXPECT_EQ(last_cycle_snapshot(*shared), failed_run);

  // The store answers again: the engine is back and this pass runs with it.
  rebuild_error.reset();
  shared->auto_rebalance = true;
  time.advance(300s);
  s.pass();
  EXPECT_EQ(rebuilds, 3);
  EXPECT_TRUE(has_engine());
  const auto after = last_cycle_snapshot(*shared);
  ASSERT_TRUE(after);
  EXPECT_NE(after->at, failed_run->at) << "a run was made";
  EXPECT_NE(after->outcome, "error");
  EXPECT_EQ(rebuild_alerts(), 1);

  // Nothing left to rebuild.
  s.pass();
  EXPECT_EQ(rebuilds, 3);
}

}  // namespace
}  // namespace morvik::shell
