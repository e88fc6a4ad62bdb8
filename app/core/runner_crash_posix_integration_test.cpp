// The engine killed mid-run: a child process runs one cycle and dies by SIGKILL right after the
// n-th exchange request of the run has been answered (so the exchange acted on it and the engine
// never saw the answer), for every n. A new engine on the same store must then place no order
// while the intent is open, and after the user's reset bring the account to its targets without
// buying anything twice. The same for a run aborted and retried, killed also just before each
// request is sent (every store write before it done, none after it), with the store's record of
// the orders agreeing with the exchange's.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "app/core/store/testing/store_fixtures.h"
#include "app/core/testing/engine_world.h"

namespace morvik::core::test {
namespace {

const std::vector<std::pair<std::string, std::string>> kTargets = {
    {"AAPL", "0.4"}, {"MSFT", "0.3"}, {"NVDA", "0.3"}};

void stock(EngineWorld& w) {
  w.list("AAPL", "100", "100");
  w.list("MSFT", "50", "50");
  w.list("NVDA", "20", "20");
  w.list("TSLA", "10", "10");
  w.set_usdt("1000");
  w.hold("TSLA", "10", "100");  // sold off by the run: it is not among the targets
}

// The last confirmed run held TSLA, so the new list sells it at weight zero.
void confirm_previous_run(EngineWorld& w) {
  auto s = w.open_store();
  const std::string prev = "sha256:" + std::string(64, 'f');
  std::vector<OrderIntent> t = {{"TSLA", dec("1")}};
  ASSERT_TRUE(s.append_intent(prev, *parse_date("2024-03-04"), t, test_now()));
  ASSERT_TRUE(s.mark_reconciled(prev, test_now()));
  ASSERT_TRUE(s.set_anchor("composite_equal_k10", prev));
}

std::string publish(EngineWorld& w) {
  return w.publish(EngineWorld::artifact_spec(kTargets, "sha256:" + std::string(64, 'f')));
}

struct Holdings {
  std::map<std::string, Decimal> by_symbol;
  Decimal usdt;
  friend bool operator==(const Holdings&, const Holdings&) = default;
};

Holdings holdings(EngineWorld& w) {
  Holdings h;
  for (const char* s : {"AAPL", "MSFT", "NVDA", "TSLA"}) h.by_symbol[s] = w.holding(s);
  h.usdt = w.exchange.with_account([](FakeAccount& a) {
    auto it = a.balances.find("USDT");
    return it == a.balances.end() ? Decimal() : dec(it->second.value("availBal", "0"));
  });
  return h;
}

std::string describe(const Holdings& h) {
  std::string out;
  for (const auto& [s, q] : h.by_symbol) out += s + "=" + q.to_string() + " ";
  return out + "USDT=" + h.usdt.to_string();
}

TEST(RunnerCrashTest, KilledAfterEveryExchangeRequestRecoversWithoutDoubleOrders) {
  // The reference run: how many exchange requests one cycle makes, and where it ends.
  uint64_t total_requests = 0;
  size_t reference_orders = 0;
  Holdings target;
  {
    EngineWorld w;
    stock(w);
    confirm_previous_run(w);
    publish(w);
    HookedTransport* hook = nullptr;
    RebalanceRunner e = w.must_engine(&hook);
    auto r = e.run_cycle(test_now());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(outcome_code(r), "executed");
    total_requests = hook->count();
    reference_orders = w.order_posts();
    target = holdings(w);
  }
  ASSERT_GT(total_requests, 5u);
  ASSERT_EQ(reference_orders, 4u) << "a sell of TSLA and three buys";

  for (uint64_t n = 1; n <= total_requests; ++n) {
    SCOPED_TRACE("killed after exchange request " + std::to_string(n));
    EngineWorld w;
    stock(w);
    confirm_previous_run(w);
    const std::string hash = publish(w);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only this thread exists here; the fakes keep serving in the parent.
      HookedTransport* hook = nullptr;
      auto e = w.engine(&hook);
      if (!e) _exit(3);
      hook->after = [n](uint64_t seen) {
        if (seen == n) raise(SIGKILL);
      };
      (void)e->run_cycle(test_now());
      _exit(4);  // the run ended without being killed
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const size_t orders_by_child = w.order_posts();

    RebalanceRunner e = w.must_engine();
    const bool intent_written = *w.open_store().has_intent(hash);
    if (intent_written) {
      // The run may have placed orders: nothing new until the user has looked and reset.
      EXPECT_EQ(e.pending(), std::vector<std::string>{hash});
      auto blocked = e.run_cycle(test_now());
      EXPECT_EQ(outcome_code(blocked), "recovery_required");
      EXPECT_EQ(e.phase(), RunPhase::Idle);
      EXPECT_EQ(w.order_posts(), orders_by_child);
      auto reset = e.reset_unconfirmed_runs(test_now());
      ASSERT_TRUE(reset) << reset.error().text();
      EXPECT_EQ(*reset, 1u);
    } else {
      EXPECT_EQ(orders_by_child, 0u) << "no order before the intent is on disk";
    }
    auto r = e.run_cycle(test_now());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(outcome_code(r), "executed");
    EXPECT_EQ(holdings(w), target) << describe(holdings(w)) << " vs " << describe(target);
    EXPECT_EQ(w.order_posts(), reference_orders) << "every symbol traded once, none twice";
    EXPECT_TRUE(w.open_store().unreconciled_hashes()->empty());
  }
}

// Every order the exchange took is in the store's journal under its client order id, once, with
// the side and the amount it was sent with, and a fill the store knows is the one the exchange
// shows. (An order the store holds that the exchange never took was recorded before a send that
// did not happen; the store reads it back as unfilled.)
void expect_journal_agrees_with_exchange(EngineWorld& w) {
  std::map<std::string, std::vector<std::string>> recorded;  // cl_ord_id -> side, asked, filled
  for (auto& row : store::test::RawDb(store::account_db_path(w.db_path(), w.account))
                       .rows("SELECT cl_ord_id, side, asked, filled FROM run_order")) {
    EXPECT_TRUE(
        recorded.emplace(row[0], std::vector<std::string>(row.begin() + 1, row.end())).second)
        << "recorded twice: " << row[0];
  }
  std::map<std::string, int> sent;
  for (const auto& o : w.exchange.taken_orders()) {
    SCOPED_TRACE(o.cl_ord_id);
    EXPECT_EQ(++sent[o.cl_ord_id], 1) << "sent twice";
    auto it = recorded.find(o.cl_ord_id);
    ASSERT_NE(it, recorded.end()) << "sent without a record";
    EXPECT_EQ(it->second[0], o.side);
    EXPECT_EQ(dec(it->second[1]), o.base_sz);
    if (it->second[2] != "<null>") {
      const Decimal shown = w.exchange.with_account(
          [&](FakeAccount& a) { return dec(a.orders[o.ord_id].value("accFillSz", "0")); });
      EXPECT_EQ(dec(it->second[2]), shown) << "filled as recorded";
    }
  }
}

// The run before the one killed: its NVDA buy is cancelled by the exchange, so it stays
// unconfirmed, and the user resets it. The retry of the same artifact is then what is killed.
std::string abort_first_attempt(EngineWorld& w) {
  stock(w);
  confirm_previous_run(w);
  const std::string hash = publish(w);
  const std::string nvda = okx::stock_token_inst_id("NVDA");
  w.exchange.set_fill_script(nvda, morvik::test::FillScript::canceled());
  {
    RebalanceRunner e = w.must_engine();
    auto r = e.run_cycle(test_now());
    EXPECT_EQ(outcome_code(r), "verify_mismatch");
    auto reset = e.reset_unconfirmed_runs(test_now());
    EXPECT_TRUE(reset && *reset == 1u);
  }
  w.exchange.set_fill_script(nvda, morvik::test::FillScript::at_once());
  return hash;
}

TEST(RunnerCrashTest, ARetriedRunKilledAtEveryRequestAndStoreWriteRecoversWithoutDoubleOrders) {
  uint64_t total_requests = 0;
  size_t reference_orders = 0;
  Holdings target;
  {
    EngineWorld w;
    abort_first_attempt(w);
    HookedTransport* hook = nullptr;
    RebalanceRunner e = w.must_engine(&hook);
    auto r = e.run_cycle(test_now());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(outcome_code(r), "executed");
    total_requests = hook->count();
    reference_orders = w.order_posts();
    target = holdings(w);
    expect_journal_agrees_with_exchange(w);
  }
  ASSERT_GT(total_requests, 3u);

  for (const bool before_send : {false, true}) {
    for (uint64_t n = 1; n <= total_requests; ++n) {
      SCOPED_TRACE(std::string(before_send ? "killed before exchange request "
                                           : "killed after exchange request ") +
                   std::to_string(n));
      EngineWorld w;
      const std::string hash = abort_first_attempt(w);

      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        HookedTransport* hook = nullptr;
        auto e = w.engine(&hook);
        if (!e) _exit(3);
        auto kill_at = [n](uint64_t seen) {
          if (seen == n) raise(SIGKILL);
        };
        if (before_send) {
          hook->before = kill_at;
        } else {
          hook->after = kill_at;
        }
        (void)e->run_cycle(test_now());
        _exit(4);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      const size_t orders_by_child = w.order_posts();
      expect_journal_agrees_with_exchange(w);

      RebalanceRunner e = w.must_engine();
      if (*w.open_store().has_intent(hash)) {
        EXPECT_EQ(e.pending(), std::vector<std::string>{hash});
        EXPECT_EQ(outcome_code(e.run_cycle(test_now())), "recovery_required");
        EXPECT_EQ(w.order_posts(), orders_by_child);
        auto reset = e.reset_unconfirmed_runs(test_now());
        ASSERT_TRUE(reset) << reset.error().text();
        EXPECT_EQ(*reset, 1u);
      }
      auto r = e.run_cycle(test_now());
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(outcome_code(r), "executed") << map_run_outcome(r->outcome).detail.value_or("");
      EXPECT_EQ(holdings(w), target) << describe(holdings(w)) << " vs " << describe(target);
      EXPECT_EQ(w.order_posts(), reference_orders) << "every symbol traded once, none twice";
      EXPECT_TRUE(w.open_store().unreconciled_hashes()->empty());
      expect_journal_agrees_with_exchange(w);
    }
  }
}

}  // namespace
}  // namespace morvik::core::test
