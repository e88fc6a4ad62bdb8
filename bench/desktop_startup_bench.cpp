// Start-up of the desktop program beside a bare WebKitGTK window showing the same page, under
// one private desktop session (virtual display, session bus, keyring, notification daemon, tray
// host): the wall time from starting the process to the first page call answered, and the memory
// (PSS) of the whole process tree (the program and the web engine's processes) right then and
// once it has settled (the web engine keeps growing for a few seconds after the first answer).
// The two sides are started by turns, the order swapped every pair, so that a change in the
// machine's load falls on both alike. Each measure is printed pair by pair with the difference
// within the pair (the program less the bare window), then the mean, the lowest and the highest
// of each column. Only wall time and memory are measured: the CPU time of the benchmark's own
// process, which only waits, says nothing about either side.
//
//   build/default/bench/desktop_startup_bench

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <expected>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/desktop/desktop_session.h"
#include "testing/file_text.h"

namespace {

using morvik::test::read_text;

// The process and every descendant of it.
std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(proc);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

// Proportional set size of the processes, in kB.
long pss_kb(const std::set<pid_t>& pids) {
  long total = 0;
  for (pid_t pid : pids) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value;
    std::string unit;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> value >> unit;
        total += value;
        break;
      }
      rollup.ignore(1 << 12, '\n');
    }
  }
  return total;
}

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;

constexpr int kPairs = 5;
constexpr auto kFirstAnswerBound = 60s;
// The memory has settled when the readings taken every kSettleEvery over kSettleWindow differ by
// at most kSettleMargin of the largest; readings go on for at most kSettleBound after the first
// answer, and the last one stands when they have not settled by then.
constexpr auto kSettleEvery = 200ms;
constexpr auto kSettleWindow = 2s;
constexpr double kSettleMargin = 0.01;
constexpr auto kSettleBound = 30s;

double pss_mb(pid_t root) { return static_cast<double>(pss_kb(process_tree(root))) / 1024.0; }

struct Sample {
  double first_answer_s = 0;  // from the start of the process to the first page call answered
  double pss_first_mb = 0;    // the tree's PSS at the first answer
  double pss_settled_mb = 0;  // the tree's PSS once the readings hold still
  double settle_s = 0;        // from the first answer to the start of the still readings
  bool settled = false;       // false: still moving at kSettleBound
};

struct Reading {
  Clock::time_point at;
  double mb;
};

// Reads the memory until the readings of the last kSettleWindow hold still.
void wait_for_settled_memory(pid_t pid, Clock::time_point answered, Sample& sample) {
  std::deque<Reading> readings{{answered, sample.pss_first_mb}};
  for (;;) {
    std::this_thread::sleep_for(kSettleEvery);
    const auto now = Clock::now();
    readings.push_back({now, pss_mb(pid)});
    while (readings.size() > 1 && now - readings[1].at >= kSettleWindow) readings.pop_front();
    const auto [low, high] =
        std::minmax_element(readings.begin(), readings.end(),
                            [](const Reading& a, const Reading& b) { return a.mb < b.mb; });
    sample.pss_settled_mb = readings.back().mb;
    sample.settle_s = Seconds(readings.front().at - answered).count();
    if (now - readings.front().at >= kSettleWindow &&
        high->mb - low->mb <= kSettleMargin * high->mb) {
      sample.settled = true;
      return;
    }
    if (now - answered >= kSettleBound) return;
  }
}

// One start of `program`, ended once its memory has settled.
std::expected<Sample, std::string> start_once(morvik::platform::test::DesktopSession& session,
                                              const char* program, int run) {
  const auto log = session.root() / ("run-" + std::to_string(run) + ".log");
  const auto begin = Clock::now();
  const pid_t pid = session.spawn({program}, log);
  bool answered = false;
  while (!answered && Clock::now() - begin < kFirstAnswerBound) {
    answered = read_text(log).find("첫 페이지 호출 응답 전달") != std::string::npos;
    if (!answered) std::this_thread::sleep_for(5ms);
  }
  const auto answered_at = Clock::now();
  if (!answered) {
    session.end(pid);
    return std::unexpected(std::string("no page call was answered within 60 s: ") + program);
  }
  Sample sample;
  sample.first_answer_s = Seconds(answered_at - begin).count();
  sample.pss_first_mb = pss_mb(pid);
  wait_for_settled_memory(pid, answered_at, sample);
  session.end(pid);
  return sample;
}

struct Side {
  const char* name;
  const char* program;
  std::vector<Sample> samples;
  std::string error;
};

// kPairs starts of each side by turns: A B, B A, A B, ...
void measure_by_turns(std::vector<Side>& sides) {
  morvik::platform::test::DesktopSession session;
  int run = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[pair % 2 == 0 ? k : sides.size() - 1 - k];
      if (!side.error.empty()) continue;
      auto sample = start_once(session, side.program, run++);
      if (sample)
        side.samples.push_back(*sample);
      else
        side.error = sample.error();
    }
  }
}

// One measure of a sample, as printed.
struct Measure {
  const char* title;
  double (*of)(const Sample& s);
};

constexpr Measure kMeasures[] = {
    {"first page call answered, ms", [](const Sample& s) { return s.first_answer_s * 1000; }},
    {"PSS at the first answer, MB", [](const Sample& s) { return s.pss_first_mb; }},
    {"PSS settled, MB", [](const Sample& s) { return s.pss_settled_mb; }},
    {"settling after the first answer, s", [](const Sample& s) { return s.settle_s; }},
};

// The mean, the lowest and the highest of a column.
struct Spread {
  double mean = 0, low = 0, high = 0;
};
Spread spread(const std::vector<double>& column) {
  Spread out{0, *std::min_element(column.begin(), column.end()),
             *std::max_element(column.begin(), column.end())};
  for (double v : column) out.mean += v;
  out.mean /= static_cast<double>(column.size());
  return out;
}

// Each measure pair by pair, the program's side first, then the spread of each column.
void report(const Side& program, const Side& bare) {
  for (const Measure& m : kMeasures) {
    fmt::print("\n{}\n{:<14}{:>12}{:>12}{:>14}\n", m.title, "", "program", "bare", "difference");
    std::vector<double> columns[3];
    for (size_t pair = 0; pair < program.samples.size(); ++pair) {
      const double a = m.of(program.samples[pair]), b = m.of(bare.samples[pair]);
      columns[0].push_back(a);
      columns[1].push_back(b);
      columns[2].push_back(a - b);
      fmt::print("{:<14}{:>12.1f}{:>12.1f}{:>+14.1f}\n",
                 fmt::format("pair {} ({})", pair + 1, pair % 2 == 0 ? "P B" : "B P"), a, b, a - b);
    }
    const Spread s[3] = {spread(columns[0]), spread(columns[1]), spread(columns[2])};
    fmt::print("{:<14}{:>12.1f}{:>12.1f}{:>+14.1f}\n", "mean", s[0].mean, s[1].mean, s[2].mean);
    fmt::print("{:<14}{:>12.1f}{:>12.1f}{:>+14.1f}\n", "lowest", s[0].low, s[1].low, s[2].low);
    fmt::print("{:<14}{:>12.1f}{:>12.1f}{:>+14.1f}\n", "highest", s[0].high, s[1].high, s[2].high);
  }
  const auto unsettled = [](const Side& side) {
    return std::count_if(side.samples.begin(), side.samples.end(),
                         [](const Sample& s) { return !s.settled; });
  };
  fmt::print("\nstarts whose memory had not settled within {} s: program {}, bare {}\n",
             std::chrono::duration_cast<std::chrono::seconds>(kSettleBound).count(),
             unsettled(program), unsettled(bare));
}

}  // namespace

int main() {
  std::vector<Side> sides{{"the program", MORVIK_PROGRAM, {}, {}},
                          {"the bare WebKitGTK window", BARE_WINDOW, {}, {}}};
  measure_by_turns(sides);
  for (const Side& side : sides) {
    if (!side.error.empty()) {
      fmt::print(stderr, "{}: {}\n", side.name, side.error);
      return 1;
    }
  }
  fmt::print("{} pairs of starts: the program ({}) and the bare window ({})\n", kPairs,
             MORVIK_PROGRAM, BARE_WINDOW);
  report(sides[0], sides[1]);
}
