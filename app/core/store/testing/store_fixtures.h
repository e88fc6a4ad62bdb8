#pragma once
// Fixtures shared by the store's tests: a temporary directory, raw SQLite access that bypasses
// the store (to build legacy files and to read back exactly what was written), file bytes, and
// small value builders.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/store/order_intent.h"
#include "base/time.h"

namespace morvik::core::store::test {

// The path of UTF-8 text (a path built from a plain std::string is read in the system's code page
// on Windows).
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A fresh directory "{prefix}-{random digits}" under the system's temporary directory, removed with
// everything in it when the fixture is dropped.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "morvik-store") {
    // create_directory reports whether it made the folder, so a name taken by another process is
    // never shared: a new random suffix is tried instead.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = prefix + "-" + std::to_string(random()) + std::to_string(random());
      path_ = std::filesystem::temp_directory_path() / utf8_path(name);
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) return;
    }
    throw std::runtime_error("no temporary directory could be made");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / utf8_path(name); }

 private:
  std::filesystem::path path_;
};

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A plain SQLite connection of the test's own, independent of the store's layer.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& p) {
    const std::u8string name = p.u8string();  // SQLite takes file names in UTF-8
    if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open failed");
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err != nullptr ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("exec failed: " + msg + " in: " + sql);
    }
  }
  // Every row of a query, each column as text (NULL as "<null>").
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db_));
    }
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.emplace_back("<null>");
        } else {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          row.emplace_back(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::optional<std::string> scalar(const std::string& sql) {
    auto r = rows(sql);
    if (r.empty() || r[0].empty()) return std::nullopt;
    return r[0][0];
  }
  // The table names of the database, sorted.
  std::vector<std::string> tables() {
    std::vector<std::string> out;
    for (auto& r : rows("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                        "'sqlite_%' ORDER BY name")) {
      out.push_back(r[0]);
    }
    return out;
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// "sha256:" and 64 hex digits made from n.
inline std::string hash_n(uint64_t n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(n));
  return std::string("sha256:") + buf;
}

inline UtcTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                  int64_t ms = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

inline Date day(int y, unsigned mo, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d};
}

inline Decimal dec(const char* text) {
  auto d = Decimal::parse_plain(text);
  if (!d) throw std::runtime_error(std::string("bad decimal ") + text);
  return *d;
}

inline OrderIntent target(const char* symbol, const char* weight) {
  return OrderIntent{symbol, dec(weight)};
}

}  // namespace morvik::core::store::test
