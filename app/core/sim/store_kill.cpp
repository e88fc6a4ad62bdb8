/*
 * Stands between SQLite and its default file layer, forwarding calls and refusing writes,
 * truncations and deletions once a kill has struck. Each open file is a pair: the wrapper SQLite
 * holds and the default layer's file behind it. One process-wide flag joins the parts: a write
 * asks the chooser and may set it, truncate, sync and delete obey it, and `revive` clears it.
 * `install` has to run before a database is opened, since a connection keeps the layer it was
 * opened with.
 */
#include "app/core/sim/store_kill.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace morvik::core::sim {

namespace {

sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;
std::function<bool()> g_chooser;
bool g_dead = false;

struct File {
  // Has to stay the first member: SQLite hands back a pointer to it, which `real` casts to the
  // whole `File`.
  sqlite3_file base;
  sqlite3_file* real;  // the default layer's file, allocated right after this one
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// Once the flag is set the chooser is not asked again. The striking call already returns true, so
// that write is itself lost; with no chooser set, nothing strikes.
bool struck() {
  if (!g_dead && g_chooser && g_chooser()) {
    g_dead = true;
    if (std::getenv("MORVIK_SIM_SQLITE_LOG")) std::fprintf(stderr, "store kill struck\n");
  }
  return g_dead;
}

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), buf, amount, offset);
}
int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  if (struck()) return SQLITE_IOERR_WRITE;
  return real(f)->pMethods->xWrite(real(f), buf, amount, offset);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (g_dead) return SQLITE_IOERR_TRUNCATE;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file*, int) { return g_dead ? SQLITE_IOERR_FSYNC : SQLITE_OK; }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

// Version 1: no shared memory and no memory mapping, which the rollback journal does not need.
const sqlite3_io_methods kMethods = {
    1,       x_close,  x_read,           x_write,        x_truncate,    x_sync,   x_file_size,
    x_lock,  x_unlock, x_check_reserved, x_file_control, x_sector_size, x_device, nullptr,
    nullptr, nullptr,  nullptr,          nullptr,        nullptr,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->base.pMethods = nullptr;
  const int rc = g_base->xOpen(g_base, name, file->real, flags, out_flags);
  // SQLite calls `xClose` when `pMethods` is set, even after a failed open, so the wrapper follows
  // what the default layer chose.
  if (file->real->pMethods != nullptr) file->base.pMethods = &kMethods;
  return rc;
}
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // With a rollback journal in delete mode, removing the journal is what commits. Left in place
  // after the strike, it lets the next open roll the unfinished transaction back.
  if (g_dead) return SQLITE_IOERR_DELETE;
  return g_base->xDelete(g_base, name, sync_dir);
}

}  // namespace

void StoreKill::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Has to come first: `sqlite3_vfs_find` initialises SQLite, after which `sqlite3_config` no
    // longer takes this setting.
    if (std::getenv("MORVIK_SIM_SQLITE_LOG"))
      sqlite3_config(
          SQLITE_CONFIG_LOG,
          +[](void*, int code, const char* msg) {
            std::fprintf(stderr, "sqlite %d: %s\n", code, msg);
          },
          nullptr);
    // Taken before this layer is registered, so it is the earlier default. A second pass would
    // find this layer and forward to itself; `call_once` rules that out.
    g_base = sqlite3_vfs_find(nullptr);
    g_vfs = *g_base;
    g_vfs.iVersion = 1;
    // SQLite allocates this many bytes per file: the wrapper, then the default layer's file at
    // `file + 1`.
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
    g_vfs.zName = "morvik-sim";
    g_vfs.pAppData = nullptr;
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
      return g_base->xAccess(g_base, name, flags, out);
    };
    g_vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
      return g_base->xFullPathname(g_base, name, n, out);
    };
    g_vfs.xDlOpen = [](sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); };
    g_vfs.xDlError = [](sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); };
    g_vfs.xDlSym = [](sqlite3_vfs*, void* h, const char* sym) {
      return g_base->xDlSym(g_base, h, sym);
    };
    g_vfs.xDlClose = [](sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); };
    g_vfs.xRandomness = [](sqlite3_vfs*, int n, char* out) {
      return g_base->xRandomness(g_base, n, out);
    };
    g_vfs.xSleep = [](sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); };
    g_vfs.xCurrentTime = [](sqlite3_vfs*, double* out) {
      return g_base->xCurrentTime(g_base, out);
    };
    g_vfs.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
      return g_base->xGetLastError(g_base, n, out);
    };
    sqlite3_vfs_register(&g_vfs, 1);
  });
}

void StoreKill::set_chooser(std::function<bool()> chooser) { g_chooser = std::move(chooser); }
bool StoreKill::dead() { return g_dead; }
void StoreKill::revive() { g_dead = false; }

}  // namespace morvik::core::sim
