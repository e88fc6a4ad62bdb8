/*
 * Checks the settings file from both ends, the text made from a record and the record or refusal
 * made from a text, and then the same on a real directory. The SettingsFile tests work on strings
 * through settings_json and parse_settings_json. The SettingsDir tests put bytes or a saved record
 * in a temporary folder, run load, save, update or the start-up read, and compare the result or
 * the bytes left on disk. Several tests are tables of input and expected result walked by one
 * loop, so a new case there is a new row.
 */
#include "app/shell/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/core/store/testing/store_fixtures.h"
#include "app/shell/telemetry/known_secrets.h"

namespace morvik::shell {
namespace {

using core::store::test::file_bytes;
using core::store::test::TempDir;
using core::store::test::write_bytes;

// A refusal is reported here but does not stop the caller; the empty text returned then fails the
// caller's own comparison too, since a written record has at least its braces.
std::string pretty(const ShellSettings& s) {
  auto text = settings_json(s);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text ? text->str() : "";
}

// Leaves only the legacy token unset; tests that need one add it. okx_account has to be set,
// because the UTF-8 test changes a member through it without a check.
ShellSettings full_record() {
  ShellSettings s;
  s.server_url = "https://signal.example/";
  s.token_storage = "keyring";
  s.strategy_id = "value_tilt_k10";
  s.auto_rebalance = true;
  s.budget_cap_usdt = "250.5";
  s.okx_account = AccountMasked{"12345678", "okx", "1***8", "okx-api-key"};
  return s;
}

// An absent value is still written as null, so the set of keys and their order do not depend on
// the content. The text ends at the brace, with no line end.
TEST(SettingsFile, EmptyRecordIsSevenNullsInOrder) {
  EXPECT_EQ(pretty(ShellSettings()),
            "{\n"
            "  \"server_url\": null,\n"
            "  \"token_storage\": null,\n"
            "  \"token\": null,\n"
            "  \"strategy_id\": null,\n"
            "  \"auto_rebalance\": null,\n"
            "  \"budget_cap_usdt\": null,\n"
            "  \"okx_account\": null\n"
            "}");
}

TEST(SettingsFile, FullRecordIsWrittenByteForByte) {
  ShellSettings s = full_record();
  s.server_url = "https://신호.example/a\"b\\c\x01\t";
  EXPECT_EQ(pretty(s),
            "{\n"
            "  \"server_url\": \"https://신호.example/a\\\"b\\\\c\\u0001\\t\",\n"
            "  \"token_storage\": \"keyring\",\n"
            "  \"token\": null,\n"
            "  \"strategy_id\": \"value_tilt_k10\",\n"
            "  \"auto_rebalance\": true,\n"
            "  \"budget_cap_usdt\": \"250.5\",\n"
            "  \"okx_account\": {\n"
            "    \"account_id\": \"12345678\",\n"
            "    \"broker\": \"okx\",\n"
            "    \"masked_label\": \"1***8\",\n"
            "    \"keyring_ref\": \"okx-api-key\"\n"
            "  }\n"
            "}");
  // Byte 0xFF occurs nowhere in valid UTF-8, so the same record is now refused by the check that
  // runs before any JSON is built.
  s.server_url = "bad \xff";
  auto refused = settings_json(s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("server_url"), std::string::npos);
}

// Each key's value is checked before anything is written, and the refusal names that key.
TEST(SettingsFile, EveryTextIsCheckedForUtf8BeforeWriting) {
  // The spoiled bytes differ in kind: 0xFF and 0xFE are never valid, 0xC3 is a lead byte with
  // nothing after it, and 0x80 is a continuation byte with no lead. auto_rebalance has no row
  // because a boolean holds no text. For okx_account the refusal names the outer key, not
  // masked_label.
  const std::pair<const char*, void (*)(ShellSettings&)> cases[] = {
      {"server_url", [](ShellSettings& s) { s.server_url = "\xff"; }},
      {"token_storage", [](ShellSettings& s) { s.token_storage = "\xc3"; }},
      {"token", [](ShellSettings& s) { s.token = SecretString("\xff"); }},
      {"strategy_id", [](ShellSettings& s) { s.strategy_id = "a\x80"; }},
      {"budget_cap_usdt", [](ShellSettings& s) { s.budget_cap_usdt = "1\xfe"; }},
      {"okx_account", [](ShellSettings& s) { s.okx_account->masked_label = "m\xff"; }},
  };
  for (const auto& [key, spoil] : cases) {
    SCOPED_TRACE(key);
    ShellSettings s = full_record();
    spoil(s);
    auto refused = settings_json(s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("키 \"{}\"의 값이 올바른 UTF-8이 아님", key));
  }
}

// A copy writes the same file as the original, the legacy token included.
TEST(SettingsFile, CloneCarriesEveryKey) {
  // The token is set because SecretString is the one value copied by its own clone call; the other
  // fields are copied by plain assignment.
  ShellSettings s = full_record();
  s.token = SecretString("legacy-token");
  const ShellSettings copy = s.clone();
  ASSERT_TRUE(copy.token);
  EXPECT_EQ(copy.token->str(), "legacy-token");
  EXPECT_EQ(pretty(copy), pretty(s));
}

TEST(SettingsFile, ReadsWhatItWritesAndWhatOthersMayWrite) {
  ShellSettings s = full_record();
  // With the legacy storage name and a token added, all seven keys hold a value, so the round trip
  // below passes through each field's reader and writer.
  s.token_storage = "plaintext-fallback";
  s.token = SecretString("legacy-token");
  auto back = parse_settings_json(pretty(s));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->server_url, s.server_url);
  EXPECT_EQ(back->token_storage, s.token_storage);
  ASSERT_TRUE(back->token);
  EXPECT_EQ(back->token->str(), "legacy-token");
  EXPECT_EQ(back->strategy_id, s.strategy_id);
  EXPECT_EQ(back->auto_rebalance, s.auto_rebalance);
  EXPECT_EQ(back->budget_cap_usdt, s.budget_cap_usdt);
  EXPECT_EQ(back->okx_account, s.okx_account);

  // Any order, nulls, unknown keys (whatever they hold, repeated keys deep inside included) and
  // extra members of okx_account are fine.
  auto other = parse_settings_json(
      R"( {"future":{"a":1,"a":[2,{"b":null}]},"auto_rebalance":true,"server_url":null,)"
      R"("okx_account":{"keyring_ref":"r","extra":5,"masked_label":"m","broker":"okx",)"
      R"("account_id":"1"}} )");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->auto_rebalance, true);
  EXPECT_FALSE(other->server_url);
  EXPECT_EQ(other->okx_account, (AccountMasked{"1", "okx", "m", "r"}));
  // The record has no place for an unknown key, so what was read as "future" is gone when the
  // record is written again.
  EXPECT_EQ(pretty(*other).find("future"), std::string::npos);
}

// Every malformed file is refused with a description naming where or which key, and the
// description never repeats the file's content (an old file may hold a token in plain text).
TEST(SettingsFile, MalformedFilesAreRefusedWithoutQuotingThem) {
  // Each row is a text and a fragment its refusal must contain. "SECRET" marks content that must
  // not reach the message, in unknown keys as well as in values. In the row expecting "3행 21열",
  // two spaces, the quoted 14-letter key, a colon and a space fill 20 columns, so the bad literal
  // starts at column 21.
  const std::pair<std::string, std::string> cases[] = {
      {"", "비어 있음"},
      {" \n\t ", "비어 있음"},
      {R"({"token":"SECRET-tok-1","server_url":"https://x")", "1행"},
      {"{\n  \"token\": \"SECRET-tok-2\",\n  \"auto_rebalance\": SECRETtrue\n}", "3행 21열"},
      {R"("SECRET-tok-3")", "객체가 아님"},
      {"[\"SECRET-tok-4\"]", "객체가 아님"},
      {"12", "객체가 아님"},
      {"null", "객체가 아님"},
      {"\xEF\xBB\xBF{}", "BOM"},
      {R"({"token":"SECRET-tok-5"} {"x":1})", "1행"},
      {R"({"token":"SECRET-tok-6","server_url":5})", "server_url"},
      {R"({"auto_rebalance":"true"})", "auto_rebalance"},
      {R"({"budget_cap_usdt":250})", "budget_cap_usdt"},
      {R"({"token_storage":true})", "token_storage"},
      {R"({"strategy_id":["SECRET-id"]})", "strategy_id"},
      {R"({"token":{"v":"SECRET-tok-9"}})", "token"},
      {R"({"okx_account":"SECRET-acct"})", "okx_account"},
      {R"({"token":"SECRET-tok-7","token":"SECRET-tok-8"})", "\"token\" 중복"},
      {R"({"SECRET-key":1,"SECRET-key":2})", "두 번"},
      {R"({"okx_account":{"account_id":"1","broker":"okx","masked_label":"m"}})",
       "okx_account.keyring_ref"},
      {R"({"okx_account":{"account_id":1,"broker":"okx","masked_label":"m","keyring_ref":"r"}})",
       "okx_account.account_id"},
      {R"({"okx_account":{"account_id":"1","account_id":"2","broker":"okx","masked_label":"m",)"
       R"("keyring_ref":"r"}})",
       "okx_account.account_id\" 중복"},
      {"{\"token\":\"SECRET\x01tok\"}", "1행"},
  };
  for (const auto& [text, fragment] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_settings_json(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find(fragment), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos) << parsed.error();
    // The JSON reader's own message ends by quoting what it last read; finding these words would
    // mean that part was not cut off.
    EXPECT_EQ(parsed.error().find("last read"), std::string::npos) << parsed.error();
  }
}

// The whole description of each refusal, where the reading stops and in which words.
TEST(SettingsFile, RefusalsAreWordedAsBefore) {
  // The column is where reading stopped, counted from 1. The first text has 17 characters, so its
  // missing brace is reported at column 18; in the overflow row 1e999 fills columns 6 to 10 and
  // column 10, its last character, is given. That row also keeps its bracketed prefix, because the
  // prefix is cut only when the message contains "syntax error". A repeated key is found as it is
  // read, so the text with two tokens and no closing brace reports the repetition, not the early
  // end.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"token":"SECRET")",
       "1행 18열: syntax error while parsing object - unexpected end of input; expected '}'"},
      {"{\n  \"token\": \"SECRET-tok-2\",\n  \"auto_rebalance\": SECRETtrue\n}",
       "3행 21열: syntax error while parsing value - invalid literal"},
      {R"({"token":"SECRET-tok-5"} {"x":1})",
       "1행 26열: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"{\"token\":\"SECRET\x01tok\"}",
       R"(1행 17열: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \u0001)"},
      {"{\"a\":\"x\n\"}",
       R"(1행 8열: syntax error while parsing value - invalid string: control character U+000A (LF) must be escaped to \u000A or \n)"},
      {"{\"a\":\"x\"\n\n",
       "3행 1열: syntax error while parsing object - unexpected end of input; expected '}'"},
      {R"({"a" 1})",
       "1행 6열: syntax error while parsing object separator - unexpected number literal; expected "
       "':'"},
      {R"({"a"x})", "1행 5열: syntax error while parsing object separator - invalid literal"},
      {R"({"a":12x})", "1행 8열: syntax error while parsing object - invalid literal"},
      {R"({"a":-})",
       "1행 7열: syntax error while parsing value - invalid number; expected digit after '-'"},
      {R"({"a":1e999})",
       "1행 10열: [json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {R"({"a":[1,]})",
       "1행 9열: syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
       "literal"},
      {"{\"a\":\"\\ud800\"}",
       "1행 13열: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must "
       "be followed by U+DC00..U+DFFF"},
      {R"({"token":"SECRET-a","token":"SECRET-b")", R"(키 "token" 중복)"},
      {R"({"SECRET-key":1,"SECRET-key":2})", "같은 키가 두 번 나옴(알 수 없는 키)"},
      {R"({"okx_account":{"account_id":"1","account_id":"2"}})",
       R"(키 "okx_account.account_id" 중복)"},
      {R"({"okx_account":{"SECRET":"1","SECRET":"2"}})", "같은 키가 두 번 나옴(알 수 없는 키)"},
      {R"({"okx_account":{"account_id":"1"}})", R"(키 "okx_account.broker" 없음)"},
      {R"({"okx_account":[{"a":1,"a":2}]})", R"(키 "okx_account"의 값은 객체 또는 null이어야 함)"},
      {R"([{"token":1,"token":2}])", "최상위 값이 JSON 객체가 아님"},
      {R"({"auto_rebalance":"true"})",
       R"(키 "auto_rebalance"의 값은 true, false 또는 null이어야 함)"},
      {R"({"token":5})", R"(키 "token"의 값은 문자열 또는 null이어야 함)"},
      {"\xEF\xBB\xBF{}", "1행 1열: 바이트 순서 표시(BOM)로 시작함"},
      {"", "내용이 비어 있음"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_settings_json(text);
    ASSERT_FALSE(parsed.has_value());
    // The whole message is compared, so new wording from the JSON library fails here even where
    // the fragments of the test above still match.
    EXPECT_EQ(parsed.error(), expected);
  }
}

// Keys this program does not know may hold anything well-formed, however deep, and repeat keys
// inside; only the top object and okx_account refuse a repeated key.
TEST(SettingsFile, UnknownKeysMayHoldAnyWellFormedValue) {
  // 400,000 nested arrays would exhaust an ordinary stack if reading, or destroying the parsed
  // value, took a call per level.
  const std::string deep(400'000, '[');
  // In the second text okx_account lies inside "future", so its object is at depth 3; the check
  // for repeated inner keys applies only to a known key's object at depth 2. In the third, the
  // array adds a level of its own.
  const std::string texts[] = {
      "{\"future\":" + deep + std::string(deep.size(), ']') + ",\"strategy_id\":\"s\"}",
      R"({"future":{"okx_account":{"a":1,"a":2}},"strategy_id":"s"})",
      R"({"future":[{"a":1,"a":2}],"strategy_id":"s"})",
  };
  for (const std::string& text : texts) {
    auto parsed = parse_settings_json(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->strategy_id, "s");
  }
}

// GoogleTest builds a new fixture object for each test, so each starts with an empty folder of its
// own and no test sees a file left by another.
class SettingsDir : public testing::Test {
 protected:
  TempDir dir_{"morvik-settings"};
  std::filesystem::path file() const { return settings_path(dir_.path()); }
};

TEST_F(SettingsDir, MissingFileIsNoRecordAndAFailedReadChangesNothing) {
  // No file is a success without a record, which is different from an error: update_settings
  // starts from an empty record in the first case and stops in the second.
  auto none = load_settings(dir_.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The rows fail at different stages: the invalid byte is caught before parsing and counts as a
  // read failure, while the empty and the cut file reach the parser and count as parse failures.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"token\":\"SECRET\xff\"}", "셸 설정 저장/조회 오류: settings.json 읽기 실패: "},
      {"", "셸 설정 저장/조회 오류: settings.json 파싱 실패: "},
      {"{\"token\":\"SECRET\"", "셸 설정 저장/조회 오류: settings.json 파싱 실패: 1행"},
  };
  for (const auto& [bytes, prefix] : cases) {
    write_bytes(file(), bytes);
    auto loaded = load_settings(dir_.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().text().starts_with(prefix)) << loaded.error().text();
    EXPECT_EQ(loaded.error().text().find("SECRET"), std::string::npos);
    // A writer stops at the failed read: the damaged file is never replaced by defaults.
    auto updated = update_settings(dir_.path(), [](ShellSettings& s) { s.auto_rebalance = true; });
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(file_bytes(file()), bytes);
  }

  // A folder under the file's name must give a read error; taking it for a missing file would let
  // a writer go on from an empty record.
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  auto folder = load_settings(dir_.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(
      folder.error().text().starts_with("셸 설정 저장/조회 오류: settings.json 읽기 실패: "));
}

// No settings file of ours comes near 1 MiB; a larger one is not read at all (a writer then
// leaves it as it is).
TEST_F(SettingsDir, AFileLargerThanAnySettingsIsNotRead) {
  // Builds a valid file of exactly the given size by padding the URL. The size must be at least
  // that of head and tail together, or the unsigned subtraction wraps round.
  const auto record = [](size_t size) {
    const std::string head = R"({"server_url":"https://signal.example/)";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'u') + tail;
  };
  write_bytes(file(), record(2 << 20));
  auto loaded = load_settings(dir_.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().text().starts_with(
      "셸 설정 저장/조회 오류: settings.json 읽기 실패: 파일이 너무 큼"))
      << loaded.error().text().substr(0, 200);
  EXPECT_FALSE(update_settings(dir_.path(), [](ShellSettings& s) { s.auto_rebalance = true; }));
  EXPECT_EQ(file_bytes(file()).size(), size_t{2} << 20);

  // Exactly 1 MiB is still read, so the limit itself is allowed.
  write_bytes(file(), record(1 << 20));
  auto at_limit = load_settings(dir_.path());
  ASSERT_TRUE(at_limit && *at_limit) << (at_limit ? "no file" : at_limit.error().text());
  // The 17 bytes are the 15 before the URL and the 2 after it, which leaves 1,048,559 for the URL.
  EXPECT_EQ((*at_limit)->server_url->size(), (1u << 20) - 17);  // all but {"server_url":"…"}
}

TEST_F(SettingsDir, SaveReplacesTheWholeFileReadableByItsOwnerOnly) {
  // There is no file yet, so the change is applied to an empty record and the save creates the
  // file.
  auto created = update_settings(dir_.path(), [](ShellSettings& s) { s.auto_rebalance = true; });
  ASSERT_TRUE(created.has_value()) << created.error().text();
  ShellSettings expected;
  expected.auto_rebalance = true;
  EXPECT_EQ(file_bytes(file()), pretty(expected));
  // The temporary file was renamed into place, so nothing is left under its name.
  EXPECT_FALSE(std::filesystem::exists(settings_temp_path(dir_.path())));
  // POSIX modes; on Windows the file's access list is checked by the platform's own test.
  if (std::filesystem::path::preferred_separator == '/') {
    const auto perms = std::filesystem::status(file()).permissions();
    // Only the group and other bits are compared; what the owner may do is shown by the reads.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
  }

  // An unknown key of a newer version is dropped by the next save; the rest is kept.
  write_bytes(file(), R"({"newer":true,"strategy_id":"momentum_only_k10"})");
  ASSERT_TRUE(update_settings(dir_.path(), [](ShellSettings& s) { s.budget_cap_usdt = "10"; }));
  auto back = load_settings(dir_.path());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->strategy_id, "momentum_only_k10");
  EXPECT_EQ((*back)->budget_cap_usdt, "10");
  EXPECT_EQ(file_bytes(file()).find("newer"), std::string::npos);
}

TEST_F(SettingsDir, FailedRenameKeepsTheOldFileAndLeavesTheNewTextBeside) {
  std::filesystem::create_directory(file());
  write_bytes(file() / "keep", "x");  // a non-empty folder cannot be renamed over
  ShellSettings s = full_record();
  // The new text is complete in the temporary file before the rename is tried, so the failure
  // leaves the whole new record there and the old entry untouched.
  auto saved = save_settings(dir_.path(), s);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(
      saved.error().text().starts_with("셸 설정 저장/조회 오류: settings.json 쓰기 실패: "));
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  EXPECT_EQ(file_bytes(settings_temp_path(dir_.path())), pretty(s));
}

// A file of an earlier installation keeps its token_storage and plain-text token through every
// read-modify-write of the other keys.
TEST_F(SettingsDir, LegacyTokenKeysAreCarriedThroughOtherChanges) {
  // nullptr leaves the key unset. Four storages by two tokens give eight records, among them pairs
  // that disagree, such as "keyring" with a plain-text token.
  const char* storages[] = {nullptr, "plaintext-fallback", "keyring", "other"};
  const char* tokens[] = {nullptr, "legacy-token-1"};
  for (const char* storage : storages) {
    for (const char* token : tokens) {
      ShellSettings s;
      if (storage) s.token_storage = storage;
      if (token) s.token = SecretString(token);
      ASSERT_TRUE(save_settings(dir_.path(), s));
      // The change touches neither legacy key, so whatever they hold afterwards came through the
      // load and the save.
      ASSERT_TRUE(update_settings(dir_.path(), [](ShellSettings& r) {
        r.budget_cap_usdt = "99";
        r.strategy_id = "value_tilt_k10";
      }));
      auto back = load_settings(dir_.path());
      ASSERT_TRUE(back && *back);
      EXPECT_EQ((*back)->token_storage,
                storage ? std::optional<std::string>(storage) : std::nullopt);
      EXPECT_EQ((*back)->token.has_value(), token != nullptr);
      // The expectation above does not end the test on failure, so the token is checked again
      // before it is dereferenced.
      if (token && (*back)->token) {
        EXPECT_EQ((*back)->token->str(), token);
      }
      // The answer depends on token_storage alone: "keyring" gives true even while a legacy token
      // is present, and an absent value gives false.
      EXPECT_EQ((*back)->token_in_keyring(), storage && std::string(storage) == "keyring");
      // A token read from the file is a stored secret: reports leave it out.
      if (token) {
        // This test registers no secret itself; load_settings did so when it read the token.
        EXPECT_EQ(known_secrets().scrub("x legacy-token-1 y"), "x [redacted] y");
      }
    }
  }
}

TEST_F(SettingsDir, StartupOptionsFallBackToDefaultsAndKeepTheStoredCapText) {
  EXPECT_FALSE(load_startup_options(dir_.path()).auto_rebalance);
  EXPECT_FALSE(load_startup_options(dir_.path()).budget_cap);

  // Each row is the JSON value and the cap expected. The text is parsed only to decide whether it
  // is accepted and is then passed on as stored, so " 250 " keeps its spaces and "1,000" its
  // comma. Zero, negative, exponent and oversized amounts give no cap.
  const std::pair<std::string, std::optional<std::string>> caps[] = {
      {"\" 250 \"", " 250 "},
      {"\"100.50\"", "100.50"},
      {"\"0.0001\"", "0.0001"},
      {"\"0\"", std::nullopt},
      {"\"-5\"", std::nullopt},
      {"\"0.000\"", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"1e3\"", std::nullopt},
      {"\"1,000\"", "1,000"},
      {"\"12.3.4\"", std::nullopt},
      {"null", std::nullopt},
      {"\"99999999999999999999999999999999\"", std::nullopt},
  };
  for (const auto& [json, expected] : caps) {
    SCOPED_TRACE(json);
    write_bytes(file(), "{\"auto_rebalance\":true,\"budget_cap_usdt\":" + json + "}");
    const StartupOptions o = load_startup_options(dir_.path());
    // A refused cap drops only the cap; the switch from the same file still counts.
    EXPECT_TRUE(o.auto_rebalance);
    EXPECT_EQ(o.budget_cap, expected);
  }
  // A number instead of text, or any damage, gives the defaults rather than a failure.
  for (const char* bad : {R"({"auto_rebalance":true,"budget_cap_usdt":250})", "{", "\xff"}) {
    write_bytes(file(), bad);
    const StartupOptions o = load_startup_options(dir_.path());
    EXPECT_FALSE(o.auto_rebalance);
    EXPECT_FALSE(o.budget_cap);
  }
}

// Two threads each do 200 read-modify-writes of one counter through the settings lock: none of
// the 400 increments is lost.
TEST_F(SettingsDir, ReadModifyWritesUnderTheLockLoseNoUpdate) {
  // budget_cap_usdt serves as the counter, with an absent value counting as 0. Without one lock
  // around load, change and save, both threads could read 7 and both write 8, losing an increment.
  // A failed ASSERT returns from this lambda only, so that thread stops early and the final count
  // falls short.
  auto bump = [this] {
    for (int i = 0; i < 200; ++i) {
      auto done = update_settings(dir_.path(), [](ShellSettings& s) {
        const int n = s.budget_cap_usdt ? std::stoi(*s.budget_cap_usdt) : 0;
        s.budget_cap_usdt = std::to_string(n + 1);
      });
      ASSERT_TRUE(done.has_value()) << done.error().text();
    }
  };
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  auto back = load_settings(dir_.path());
  ASSERT_TRUE(back && *back);
  // Two threads times 200 increments, starting from no file.
  EXPECT_EQ((*back)->budget_cap_usdt, "400");
}

}  // namespace
}  // namespace morvik::shell
