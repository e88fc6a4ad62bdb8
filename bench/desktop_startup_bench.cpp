// Start-up of the desktop program beside a bare WebKitGTK window showing the same page, in one
// run, each under the same private desktop session (virtual display, session bus, keyring,
// notification daemon, tray host): the wall time from starting the process to the first page call
// answered, and the memory (PSS) of the whole process tree (the program and the web engine's
// processes) right after.
//
//   build/default/bench/desktop_startup_bench

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/testing/desktop/desktop_session.h"
#include "testing/file_text.h"

namespace {

using morvik::testing::read_text;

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

void start_up(benchmark::State& state, const char* program) {
  morvik::platform::DesktopSession session;
  double pss_mb = 0;
  int run = 0;
  for (auto _ : state) {
    const auto log = session.root() / ("run-" + std::to_string(run++) + ".log");
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = session.spawn({program}, log);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() - begin < std::chrono::seconds(60)) {
      answered = read_text(log).find("첫 페이지 호출 응답 전달") != std::string::npos;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    if (!answered) {
      state.SkipWithError("no page call was answered within 60 s");
      session.end(pid);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    pss_mb += static_cast<double>(pss_kb(process_tree(pid))) / 1024.0;
    session.end(pid);
  }
  state.counters["pss_MB"] = benchmark::Counter(pss_mb / std::max(run, 1));
}

void BM_MorvikStartUp(benchmark::State& state) { start_up(state, MORVIK_PROGRAM); }
void BM_BareWebKitWindowStartUp(benchmark::State& state) { start_up(state, BARE_WINDOW); }

BENCHMARK(BM_MorvikStartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareWebKitWindowStartUp)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
