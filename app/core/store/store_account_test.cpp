// Per-account database files: the file name, the adoption of the legacy file, the check that a
// file belongs to its account, and the account record in its row and JSON forms.

#include <gtest/gtest.h>

#include <functional>

#include "app/core/store/store.h"
#include "app/core/store/testing/store_fixtures.h"

namespace morvik::core::store {
namespace {

using test::file_bytes;
using test::RawDb;
using test::TempDir;
namespace fs = std::filesystem;

// kA, kB and kAOtherBroker together cover what makes an account the same one: kAOtherBroker shares
// its id with kA and differs in the broker alone, so a comparison that looked at the id only would
// mix the two up.
const AccountMasked kA{"12345678", "okx", "1***8", "okx-api-key"};
const AccountMasked kB{"99999", "okx", "9***9", "okx-api-key"};
const AccountMasked kAOtherBroker{"12345678", "binance", "1***8", "okx-api-key"};
// The digits that stand for kA in its file name, written out rather than computed: if the way the
// name is derived changes, these tests fail, and such a change would make open_for_account miss
// the files accounts already have.
constexpr const char* kAHex = "bded7dc6ccd08b0f44f36da215df2adaafb5c8702919e600862096e982bf6c49";

// Reads the rows through a raw connection, so the checks do not rest on Store::list_accounts,
// which open_for_account itself uses. The ORDER BY makes whole-vector comparisons repeatable.
std::vector<AccountMasked> accounts_in(const fs::path& p) {
  std::vector<AccountMasked> out;
  for (auto& r : RawDb(p).rows("SELECT account_id, broker, masked_label, keyring_ref FROM "
                               "account_masked ORDER BY account_id")) {
    out.push_back({r[0], r[1], r[2], r[3]});
  }
  return out;
}

// Sorted because directory_iterator gives no order. Every entry is listed, so a leftover SQLite
// side file would also break the exact comparisons made with this.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What a legacy file tells of earlier runs. IntentRow, ChainAnchor and RebalanceDate each count as
// history on their own; NullDate is a row without a date and counts as none; BadDate cannot be
// read, which has to end in an error rather than in "no history".
enum class History { None, IntentRow, ChainAnchor, RebalanceDate, NullDate, BadDate };

// A legacy file at `version` holding the given accounts (version 2 or later) and history.
void make_legacy(const fs::path& p, size_t version, const std::vector<AccountMasked>& accounts,
                 History history) {
  // Applies only the first `version` migrations, which leaves the file as a program of that schema
  // would have. The Store is a temporary, so its connection is closed before RawDb opens the file.
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(Store::open_with_migrations(p, builtin_migrations().first(version)).has_value());
  RawDb db(p);
  for (const auto& a : accounts) {
    // The label and the reference differ from those of the account opened later, so adoption has
    // to match on id and broker, and the replaced row shows that the account was recorded.
    db.exec("INSERT INTO account_masked VALUES ('" + a.account_id + "', '" + a.broker +
            "', 'old-label', 'old-ref')");
  }
  switch (history) {
    case History::None:
      break;
    case History::IntentRow:
      // Made-up values are enough here, since has_any_intent_row asks only whether a row exists.
      db.exec(
          "INSERT INTO intent_log (artifact_hash, effective_from, event, targets_json, "
          "committed_at) VALUES ('sha256:aa', '2025-01-02', 'INTENT', '[]', 't')");
      break;
    case History::ChainAnchor:
      db.exec("INSERT INTO chain_anchor VALUES (1, 'sha256:bb')");
      break;
    case History::RebalanceDate:
      db.exec("INSERT INTO rebalance_meta VALUES (1, '2024-12-31')");
      break;
    case History::NullDate:
      // The row exists but its column is NULL, which last_rebalance_date reports as no date, the
      // same as a missing row.
      db.exec("INSERT INTO rebalance_meta VALUES (1, NULL)");
      break;
    case History::BadDate:
      db.exec("INSERT INTO rebalance_meta VALUES (1, '2024/12/31')");
      break;
  }
}

// OwnFile and LegacyFile are the two files a successful open can choose; the other three are
// failures, each told apart by its error.
enum class Expect { OwnFile, LegacyFile, Unresolved, BadDate, TooNew };

struct AdoptionCase {
  const char* name;
  // Builds the legacy file morvik.db; empty for none.
  std::function<void(const fs::path&)> legacy;
  bool own_file_first;  // the account's own file already exists (holding the account)
  Expect expect;
};

// Each case builds its files, takes a snapshot of the legacy file, opens the account and then
// checks which file was chosen and what was left untouched. The account's own file wins when it
// exists; otherwise the legacy file is adopted, passed over or refused according to its accounts
// and history.
TEST(StoreOpenForAccount, AdoptionMatrix) {
  using H = History;
  // The returned closure holds copies of the arguments, as it runs long after this call has
  // returned, once the case has its directory.
  auto legacy = [](size_t version, std::vector<AccountMasked> accounts, H history) {
    return [=](const fs::path& p) { make_legacy(p, version, accounts, history); };
  };
  // The legacy cases follow the order of the decisions: a sole matching account adopts the file
  // whatever its history; no accounts, or this one among several, makes history decide between
  // refusal and a fresh own file; a file holding only other accounts is passed over even with
  // history. Files at versions 1 and 2 are migrated when they are opened, before their accounts
  // are listed.
  const AdoptionCase cases[] = {
      {"no legacy file", {}, false, Expect::OwnFile},
      {"legacy of this account alone", legacy(6, {kA}, H::None), false, Expect::LegacyFile},
      {"legacy of this account alone, with history", legacy(6, {kA}, H::IntentRow), false,
       Expect::LegacyFile},
      {"legacy of this account at version 2", legacy(2, {kA}, H::IntentRow), false,
       Expect::LegacyFile},
      {"no accounts, an intent row", legacy(6, {}, H::IntentRow), false, Expect::Unresolved},
      {"no accounts, an intent row, version 1", legacy(1, {}, H::IntentRow), false,
       Expect::Unresolved},
      {"no accounts, the chain anchor", legacy(6, {}, H::ChainAnchor), false, Expect::Unresolved},
      {"no accounts, a rebalance date", legacy(6, {}, H::RebalanceDate), false, Expect::Unresolved},
      {"no accounts, a NULL rebalance date", legacy(6, {}, H::NullDate), false, Expect::OwnFile},
      {"no accounts, no history", legacy(6, {}, H::None), false, Expect::OwnFile},
      {"no accounts, unreadable rebalance date", legacy(6, {}, H::BadDate), false, Expect::BadDate},
      {"this and another account, the chain anchor", legacy(6, {kA, kB}, H::ChainAnchor), false,
       Expect::Unresolved},
      {"this and another account, no history", legacy(6, {kA, kB}, H::None), false,
       Expect::OwnFile},
      {"only another account, with history", legacy(6, {kB}, H::IntentRow), false, Expect::OwnFile},
      {"same id under another broker, with history", legacy(6, {kAOtherBroker}, H::IntentRow),
       false, Expect::OwnFile},
      {"own file exists beside an adoptable legacy file", legacy(1, {}, H::None), true,
       Expect::OwnFile},
      {"own file exists beside unresolvable history", legacy(6, {}, H::IntentRow), true,
       Expect::OwnFile},
      {"legacy file at a newer schema",
       [](const fs::path& p) {
         // The file is built at version 6 and then marked 7, one above the newest migration, so
         // the open must refuse it although its sole account would match.
         make_legacy(p, 6, {kA}, H::None);
         RawDb(p).exec("UPDATE schema_meta SET version = 7");
       },
       false, Expect::TooNew},
  };
  for (const AdoptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no file of one case can steer the choice in the next. It
    // is declared before the store and therefore destroyed after it, when the connection is
    // closed.
    TempDir dir;
    const fs::path legacy_path = dir / "morvik.db";
    const fs::path own_path = dir / (std::string("morvik-") + kAHex + ".db");
    if (c.legacy) c.legacy(legacy_path);
    // The account is stored with its old label, so the later check for "new-label" shows that the
    // existing file was opened and updated. The block closes this connection before the open under
    // test.
    if (c.own_file_first) {
      auto own = Store::open(own_path);
      ASSERT_TRUE(own.has_value());
      ASSERT_TRUE(own->upsert_account(kA).has_value());
    }
    // Taken before open_for_account runs, as the calls below may migrate or update the legacy
    // file.
    const bool had_legacy = fs::exists(legacy_path);
    const std::string legacy_before = had_legacy ? file_bytes(legacy_path) : "";
    const size_t legacy_log_rows =
        had_legacy ? std::stoul(*RawDb(legacy_path).scalar("SELECT COUNT(*) FROM intent_log")) : 0;

    // Same id and broker as kA with another label and reference: finding exactly this one row
    // afterwards proves that the old row was replaced and not joined by a second.
    const AccountMasked wanted{kA.account_id, kA.broker, "new-label", "new-ref"};
    auto store = Store::open_for_account(legacy_path, wanted);

    switch (c.expect) {
      case Expect::OwnFile: {
        ASSERT_TRUE(store.has_value()) << store.error().text();
        EXPECT_EQ(accounts_in(own_path), std::vector<AccountMasked>{wanted});
        // A legacy file that is not adopted is not written: examined at the current version, or
        // not opened at all when the own file exists.
        if (had_legacy) {
          EXPECT_EQ(file_bytes(legacy_path), legacy_before);
        }
        break;
      }
      case Expect::LegacyFile:
        ASSERT_TRUE(store.has_value()) << store.error().text();
        EXPECT_FALSE(fs::exists(own_path));
        EXPECT_EQ(accounts_in(legacy_path), std::vector<AccountMasked>{wanted});
        // Adoption also migrates: the case that starts at version 2 must end at 6 with as many log
        // rows as before.
        EXPECT_EQ(*RawDb(legacy_path).scalar("SELECT version FROM schema_meta"), "6");
        EXPECT_EQ(*RawDb(legacy_path).scalar("SELECT COUNT(*) FROM intent_log"),
                  std::to_string(legacy_log_rows));
        break;
      case Expect::Unresolved:
      case Expect::BadDate:
      case Expect::TooNew:
        ASSERT_FALSE(store.has_value());
        // A failed open must not leave an own file behind. The next call would find it, skip the
        // legacy file altogether and start an empty log beside the unresolved history.
        EXPECT_FALSE(fs::exists(own_path));
        // Only the row count is compared for all three failures, because examining a version 1
        // file migrates it and so changes its bytes.
        EXPECT_EQ(*RawDb(legacy_path).scalar("SELECT COUNT(*) FROM intent_log"),
                  std::to_string(legacy_log_rows));
        if (c.expect == Expect::Unresolved) {
          EXPECT_TRUE(store.error().is<StoreError::AccountUnresolved>()) << store.error().text();
          EXPECT_EQ(store.error().text(),
                    "기존 실행 기록의 계좌를 확정할 수 없습니다 — 데이터 보존 후 계좌 기록 "
                    "확인이 필요합니다");
        } else if (c.expect == Expect::BadDate) {
          EXPECT_EQ(store.error().text(), "저장소 레코드 손상: 날짜 형식 오류: 2024/12/31");
        } else {
          EXPECT_TRUE(store.error().is<StoreError::SchemaTooNew>()) << store.error().text();
          // Here the bytes can be compared too: a file newer than the migrations is refused before
          // anything is written to it.
          EXPECT_EQ(file_bytes(legacy_path), legacy_before);
        }
        break;
    }
  }
}

// Nothing marks a file as adopted, so each open decides anew from the same facts: no own file, and
// this account alone in the legacy one. The first pass migrates from version 4, the later ones
// find the file current, and the single log row must survive them all.
TEST(StoreOpenForAccount, AdoptedLegacyFileStaysTheAccountsStore) {
  TempDir dir;
  make_legacy(dir / "morvik.db", 4, {kA}, History::IntentRow);
  for (int i = 0; i < 3; ++i) {
    auto s = Store::open_for_account(dir / "morvik.db", kA);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto log = s->read_intent_log();
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->size(), 1u);
  }
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"morvik.db"});
  // Another account gets a file of its own and leaves the adopted one alone.
  const std::string before = file_bytes(dir / "morvik.db");
  // The legacy file now lists kA alone, so for kB it is a file of other accounts: it is opened to
  // be examined, needs no migration any more and keeps its bytes.
  ASSERT_TRUE(Store::open_for_account(dir / "morvik.db", kB).has_value());
  EXPECT_EQ(files_in(dir.path()).size(), 2u);
  EXPECT_EQ(file_bytes(dir / "morvik.db"), before);
}

// The file name is right for kA but the row inside names another broker. The name alone is not
// trusted: the accounts are checked after the open and before the upsert, so the foreign row must
// still be there unchanged.
TEST(StoreOpenForAccount, OwnFileHoldingAnotherAccountIsRefused) {
  TempDir dir;
  const fs::path own_path = account_db_path(dir / "morvik.db", kA);
  {
    auto own = Store::open(own_path);
    ASSERT_TRUE(own.has_value());
    ASSERT_TRUE(own->upsert_account(kAOtherBroker).has_value());
  }
  auto s = Store::open_for_account(dir / "morvik.db", kA);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is<StoreError::AccountUnresolved>());
  EXPECT_EQ(accounts_in(own_path), std::vector<AccountMasked>{kAOtherBroker});
}

// Either half of the identity may be the empty one. The check comes before any path is built or
// examined, hence the empty directory at the end.
TEST(StoreOpenForAccount, EmptyIdentifierFailsBeforeAnyFileIsTouched) {
  TempDir dir;
  for (const AccountMasked& a : {AccountMasked{"", "okx", "***", "okx-api-key"},
                                 AccountMasked{"12345678", "", "1***8", "okx-api-key"}}) {
    auto s = Store::open_for_account(dir / "morvik.db", a);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), "저장소 레코드 손상: 검증된 계좌 식별자가 비어 있습니다");
  }
  EXPECT_TRUE(files_in(dir.path()).empty());
}

// The id and the broker decide the file, the label and the reference do not: relabelling kA keeps
// one file and rewrites its row, while kB and the same id under another broker add one each, three
// in all.
TEST(StoreOpenForAccount, OneFilePerAccountWhateverItsLabel) {
  TempDir dir;
  {
    auto s = Store::open_for_account(dir / "morvik.db", kA);
    ASSERT_TRUE(s.has_value());
  }
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{std::string("morvik-") + kAHex + ".db"});
  const AccountMasked relabelled{kA.account_id, kA.broker, "other", "other-ref"};
  ASSERT_TRUE(Store::open_for_account(dir / "morvik.db", relabelled).has_value());
  EXPECT_EQ(files_in(dir.path()).size(), 1u);
  EXPECT_EQ(accounts_in(account_db_path(dir / "morvik.db", kA)),
            std::vector<AccountMasked>{relabelled});
  ASSERT_TRUE(Store::open_for_account(dir / "morvik.db", kB).has_value());
  ASSERT_TRUE(Store::open_for_account(dir / "morvik.db", kAOtherBroker).has_value());
  EXPECT_EQ(files_in(dir.path()).size(), 3u);
}

// Whatever the account id holds, the file is named by hex digits in the directory of the given
// path; a stem that could name something else falls back to "morvik".
TEST(AccountDbPath, NameIsStemAndHexInTheSameDirectory) {
  // Each platform's table: its own absolute form, and the names only it reads in its own way
  // (on Windows "\\" separates and "a:" is a drive; on POSIX both are plain characters).
  const bool windows = fs::path::preferred_separator == '\\';
  const fs::path base = windows ? fs::path(u8"C:\\data\\app") : fs::path(u8"/data/app");
  const std::string hex = kAHex;
  auto in_base = [&](std::string_view name) { return base / test::utf8_path(name); };
  auto own = [&](std::string_view stem) { return in_base(std::string(stem) + "-" + hex + ".db"); };
  struct Case {
    fs::path db_path;
    fs::path expected;
  };
  // Only the last extension is dropped, so "x.tar.db" gives "x.tar". A path that ends in a
  // separator has no file name, and ".." is no usable stem; both fall back.
  std::vector<Case> cases = {
      {in_base("morvik.db"), own("morvik")},
      {in_base("other.sqlite"), own("other")},
      {in_base("x.tar.db"), own("x.tar")},
      {in_base("noext"), own("noext")},
      {fs::path(u8"morvik.db"), test::utf8_path("morvik-" + hex + ".db")},
      {base / fs::path(u8""), own("morvik")},
      {in_base(".."), own("morvik")},
      {in_base("계좌.db"), own("계좌")},
  };
  if (windows) {
    cases.push_back({fs::path(u8"C:\\data\\app\\sub/a.db"),
                     fs::path(u8"C:\\data\\app\\sub") / test::utf8_path("a-" + hex + ".db")});
    cases.push_back({fs::path(u8"\\\\server\\share\\m.db"),
                     fs::path(u8"\\\\server\\share") / test::utf8_path("m-" + hex + ".db")});
    // A drive without a root directory means the current directory of that drive, and the result
    // has to stay relative in the same way.
    cases.push_back(
        {fs::path(u8"D:morvik.db"), fs::path(u8"D:") / test::utf8_path("morvik-" + hex + ".db")});
  } else {
    // Legal file names on POSIX, but refused as stems there as well. The last case is not valid
    // UTF-8, since the byte 0xff cannot occur in it.
    cases.push_back({in_base("a:b.db"), own("morvik")});
    cases.push_back({in_base("a\\b.db"), own("morvik")});
    cases.push_back({in_base("\xff\xfe.db"), own("morvik")});
  }
  for (const Case& c : cases) EXPECT_EQ(account_db_path(c.db_path, kA), c.expected) << c.db_path;

  for (const char* id : {"../../etc/passwd", "/abs/path", "a\\..\\b", "계좌", "x\0y", "."}) {
    // The id starting with 'x' holds a NUL, where strlen would stop after one byte; the explicit
    // length 3 keeps all of "x\0y".
    const AccountMasked a{std::string(id, id[0] == 'x' ? 3 : std::strlen(id)), "okx", "", ""};
    const fs::path p = account_db_path(base / "morvik.db", a);
    EXPECT_EQ(p.parent_path(), base) << id;
    // The name has a fixed length whatever the id: the 10 characters of "morvik-.db" plus 64 hex
    // digits.
    EXPECT_EQ(p.filename().string().size(), std::string("morvik-.db").size() + 64) << id;
  }
  // The id and the broker are separated by a NUL, so shifting bytes between them changes the file.
  EXPECT_NE(account_file_hex({"ab", "c", "", ""}), account_file_hex({"b", "ca", "", ""}));
}

// Five upserts leave four rows, as the second "a" replaces the first. Byte order puts "B" (0x42)
// before "a" (0x61) and "b" (0x62), and the Korean id last, because its UTF-8 bytes are all above
// 0x7f.
TEST(AccountRows, ListedInByteOrderAndReplacedWhole) {
  TempDir dir;
  auto s = Store::open(dir / "a.db");
  ASSERT_TRUE(s.has_value());
  for (const char* id : {"b", "a", "B", "계좌"}) {
    ASSERT_TRUE(s->upsert_account({id, "okx", "m", "r"}).has_value());
  }
  ASSERT_TRUE(s->upsert_account({"a", "okx", "m2", "r2"}).has_value());
  auto list = s->list_accounts();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].account_id, "B");
  EXPECT_EQ((*list)[1], (AccountMasked{"a", "okx", "m2", "r2"}));
  EXPECT_EQ((*list)[2].account_id, "b");
  EXPECT_EQ((*list)[3].account_id, "계좌");
  // Membership goes by id and broker: a different label still matches, while "OKX" for "okx" does
  // not.
  EXPECT_TRUE(accounts_contain(*list, {"a", "okx", "other", "other"}));
  EXPECT_FALSE(accounts_contain(*list, {"a", "OKX", "m2", "r2"}));
}

TEST(AccountRows, JsonFormHasItsFourKeysInOrder) {
  // The quote inside the id makes the round trip through text depend on correct escaping in both
  // directions.
  const AccountMasked a{"1234\"5678", "okx", "1***8", "okx-api-key"};
  EXPECT_EQ(account_masked_json(a).dump(),
            R"({"account_id":"1234\"5678","broker":"okx","masked_label":"1***8",)"
            R"("keyring_ref":"okx-api-key"})");
  auto back = account_masked_from_json(Json::parse(account_masked_json(a).dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);
  auto missing = account_masked_from_json(
      Json::parse(R"({"account_id":"1","broker":"okx","masked_label":"***"})"));
  ASSERT_FALSE(missing.has_value());
  // The error must name the key that is absent, so that a damaged record can be traced to its
  // field.
  EXPECT_NE(missing.error().find("keyring_ref"), std::string::npos);
  // A numeric id is refused rather than converted to text.
  EXPECT_FALSE(
      account_masked_from_json(
          Json::parse(R"({"account_id":1,"broker":"okx","masked_label":"***","keyring_ref":"k"})"))
          .has_value());
}

}  // namespace
}  // namespace morvik::core::store
