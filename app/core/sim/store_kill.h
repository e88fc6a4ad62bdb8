#pragma once
// The simulation's SQLite file layer: SQLite's own default one underneath, with two changes. A
// sync returns at once (a killed process loses nothing the system has been handed; only a power
// cut would), and a kill can be struck at any write: that write and every write after it never
// reach the files, as when the process ends there, until the engine that was using them is
// dropped and `revive` is called. Installed as the default for the whole process.

#include <functional>

namespace morvik::core::sim {

class StoreKill {
 public:
  // Installs the layer (once per process).
  static void install();
  // Asked before every write while alive: true strikes the kill at that write.
  static void set_chooser(std::function<bool()> chooser);
  // The kill has been struck.
  static bool dead();
  // The process has started again: writes reach the files again.
  static void revive();
};

}  // namespace morvik::core::sim
