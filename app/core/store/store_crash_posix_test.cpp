// A writer killed with SIGKILL at many points: after reopening, every write that returned
// success is there and no write is there in part. The writer is a forked child that reports each
// successful write through a pipe; the writes of a child form one sequence, so the file must hold
// exactly the first m writes (m reported) or the first m + 1 (the one in flight had committed).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "app/core/store/store.h"
#include "app/core/store/testing/store_fixtures.h"

namespace morvik::core::store {
namespace {

using test::hash_n;
using test::RawDb;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

constexpr int kMaxIntents = 300;
const UtcTime kNow = test::at(2025, 7, 1, 9, 30, 0, 250);

enum class Kind { Intent, Order, OrderEnd, Reconcile, Abort };
struct Op {
  Kind kind;
  int i;
};

// Every writer performs the same sequence: INTENT i, its order recorded before it is sent and
// that order's end, then RECONCILED (i % 2 == 0) or an abort (a new INTENT is refused while a run
// is unconfirmed); the last run stays unconfirmed.
std::vector<Op> op_sequence() {
  std::vector<Op> ops;
  for (int i = 0; i < kMaxIntents; ++i) {
    ops.push_back({Kind::Intent, i});
    ops.push_back({Kind::Order, i});
    ops.push_back({Kind::OrderEnd, i});
    if (i + 1 == kMaxIntents) break;
    ops.push_back({i % 2 == 0 ? Kind::Reconcile : Kind::Abort, i});
  }
  return ops;
}

std::vector<OrderIntent> targets_of(int i) {
  return {OrderIntent{"S" + std::to_string(i), test::dec(i % 2 == 0 ? "0.50" : "0.5")},
          OrderIntent{"삼성전자", test::dec("0")}};
}

std::string targets_text(int i) {
  return "[{\"symbol\":\"S" + std::to_string(i) + "\",\"target_weight\":\"" +
         (i % 2 == 0 ? "0.50" : "0.5") + "\"},{\"symbol\":\"삼성전자\",\"target_weight\":\"0\"}]";
}

[[noreturn]] void writer_child(const std::filesystem::path& path, int fd) {
  auto store = Store::open(path);
  if (!store) _exit(3);
  for (const Op& op : op_sequence()) {
    const std::string h = hash_n(static_cast<uint64_t>(op.i));
    bool ok = false;
    switch (op.kind) {
      case Kind::Intent:
        ok = store->append_intent(h, test::day(2025, 6, 30), targets_of(op.i), kNow).has_value();
        break;
      case Kind::Order:
        ok = store
                 ->record_order(h,
                                RunOrder{"mv" + std::to_string(op.i),
                                         "S" + std::to_string(op.i),
                                         "XS-USDT",
                                         "buy",
                                         test::dec("1.5"),
                                         {},
                                         {}},
                                kNow)
                 .has_value();
        break;
      case Kind::OrderEnd:
        ok = store
                 ->record_order_end("mv" + std::to_string(op.i), "7" + std::to_string(op.i),
                                    test::dec("1.5"), test::dec("-0.0015"), kNow)
                 .has_value();
        break;
      case Kind::Reconcile:
        ok = store->mark_reconciled(h, kNow).has_value();
        break;
      case Kind::Abort:
        ok = store->abort_intent(h, "전부 거부: 'quoted' reason", kNow).value_or(false);
        break;
    }
    if (!ok) _exit(4);
    const char line = 'k';
    if (write(fd, &line, 1) != 1) _exit(5);
  }
  _exit(0);
}

struct Found {
  Rows log, aborts, orders;
  friend bool operator==(const Found&, const Found&) = default;
};

// The rows the first `count` writes of the sequence leave.
Found state_after(const std::vector<Op>& ops, size_t count) {
  Rows log, aborts, orders;
  for (size_t n = 0; n < count && n < ops.size(); ++n) {
    const std::string h = hash_n(static_cast<uint64_t>(ops[n].i));
    switch (ops[n].kind) {
      case Kind::Intent:
        log.push_back(
            {h, "2025-06-30", "INTENT", targets_text(ops[n].i), "2025-07-01T09:30:00.250+00:00"});
        break;
      case Kind::Order:
        orders.push_back({"mv" + std::to_string(ops[n].i), "S" + std::to_string(ops[n].i), "buy",
                          "1.5", "<null>", "<null>"});
        break;
      case Kind::OrderEnd:
        orders.back()[4] = "7" + std::to_string(ops[n].i);
        orders.back()[5] = "1.5";
        break;
      case Kind::Reconcile:
        log.push_back({h, "", "RECONCILED", "[]", "2025-07-01T09:30:00.250+00:00"});
        break;
      case Kind::Abort:
        aborts.push_back({h, "전부 거부: 'quoted' reason", "2025-07-01T09:30:00.250+00:00"});
        break;
    }
  }
  return {log, aborts, orders};
}

void busy_wait(std::chrono::microseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

TEST(StoreCrash, EveryAcknowledgedWriteSurvivesSigkillAndNoneIsPartial) {
  const std::vector<Op> ops = op_sequence();
  int at_m = 0, at_m_plus_1 = 0, hot_journals = 0;
  for (int round = 0; round < 36; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const auto path = dir / "crash.db";
    // Kill after the n-th acknowledged write (n = 0: during the first open and its migrations),
    // then after a varied extra moment, so the signal lands at different points of a commit.
    const size_t kill_after = round < 4 ? 0 : static_cast<size_t>(1 + (round * 7) % 53);
    const auto extra = std::chrono::microseconds((round % 6) * 173);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writer_child(path, fds[1]);
    }
    close(fds[1]);
    size_t acknowledged = 0;
    char buf[64];
    while (acknowledged < kill_after) {
      const ssize_t got = read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      acknowledged += static_cast<size_t>(got);
    }
    busy_wait(extra);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended on its own with status " << status;
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) {
      acknowledged += static_cast<size_t>(got);
    }
    close(fds[0]);
    // A journal left behind means the signal landed inside a transaction; opening rolls it back.
    hot_journals += std::filesystem::exists(dir / "crash.db-journal");

    // Reopening recovers from the journal and brings the file to the current version.
    auto store = Store::open(path);
    ASSERT_TRUE(store.has_value()) << store.error().text();
    RawDb db(path);
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
    const Found found = {
        db.rows("SELECT artifact_hash, effective_from, event, targets_json, committed_at FROM "
                "intent_log ORDER BY seq"),
        db.rows("SELECT artifact_hash, reason, aborted_at FROM intent_abort ORDER BY seq"),
        db.rows("SELECT cl_ord_id, symbol, side, asked, ord_id, filled FROM run_order ORDER BY "
                "seq")};
    const bool exact = found == state_after(ops, acknowledged);
    const bool one_more = found == state_after(ops, acknowledged + 1);
    EXPECT_TRUE(exact || one_more)
        << acknowledged << " writes acknowledged, " << found.log.size() << " log rows, "
        << found.aborts.size() << " aborts and " << found.orders.size() << " orders found";
    at_m += exact;
    at_m_plus_1 += one_more && !exact;

    // What the run engine reads back agrees: the unconfirmed runs are the open, unreconciled
    // intents of the acknowledged (or in-flight) writes, and each is readable.
    auto pending = store->unreconciled_hashes();
    ASSERT_TRUE(pending.has_value());
    for (const std::string& h : *pending) {
      auto t = store->intent_targets(h);
      ASSERT_TRUE(t.has_value()) << t.error().text();
      EXPECT_EQ(t->size(), 2u);
    }
  }
  // Both outcomes are legitimate; the counts only show which points the signals reached.
  RecordProperty("killed_before_commit_or_report", at_m);
  RecordProperty("killed_between_commit_and_report", at_m_plus_1);
  RecordProperty("killed_inside_a_transaction", hot_journals);
}

}  // namespace
}  // namespace morvik::core::store
