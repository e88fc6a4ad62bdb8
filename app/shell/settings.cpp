#include "app/shell/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "app/shell/telemetry/known_secrets.h"
#include "base/json.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "brokers/okx/budget_cap.h"
#include "platform/file_io.h"

namespace morvik::shell {

namespace {

constexpr std::array<std::string_view, 4> kAccountKeys = {"account_id", "broker", "masked_label",
                                                          "keyring_ref"};

std::string wrong_type(std::string_view key, std::string_view expected) {
  return fmt::format("키 \"{}\"의 값은 {}이어야 함", key, expected);
}

// --- The four kinds of value a key holds: how each is read from the file (absent or null gives
// no value), checked before writing (valid UTF-8), written and copied. ---

using Read = std::expected<void, std::string>;

Read read_value(JsonNode& v, std::string_view key, std::optional<std::string>& into) {
  if (v.kind != JsonNode::Kind::String) return std::unexpected(wrong_type(key, "문자열 또는 null"));
  into = std::move(v.text);
  return {};
}

Read read_value(JsonNode& v, std::string_view key, std::optional<SecretString>& into) {
  std::optional<std::string> text;
  if (auto read = read_value(v, key, text); !read) return read;
  wipe(v.text);  // a short text leaves its bytes behind when it is moved
  into.emplace(std::move(*text));
  wipe(*text);
  return {};
}

Read read_value(JsonNode& v, std::string_view key, std::optional<bool>& into) {
  if (v.kind != JsonNode::Kind::Boolean)
    return std::unexpected(wrong_type(key, "true, false 또는 null"));
  into = v.boolean;
  return {};
}

Read read_value(JsonNode& v, std::string_view key, std::optional<AccountMasked>& into) {
  if (v.kind != JsonNode::Kind::Object) return std::unexpected(wrong_type(key, "객체 또는 null"));
  std::array<std::string, 4> values;
  for (size_t i = 0; i < kAccountKeys.size(); ++i) {
    const std::string inner = fmt::format("{}.{}", key, kAccountKeys[i]);
    const JsonNode* member = v.find(kAccountKeys[i]);
    if (member == nullptr) return std::unexpected(fmt::format("키 \"{}\" 없음", inner));
    if (member->kind != JsonNode::Kind::String) return std::unexpected(wrong_type(inner, "문자열"));
    values[i] = member->text;
  }
  into = AccountMasked{values[0], values[1], values[2], values[3]};
  return {};
}

bool valid_utf8(const std::optional<std::string>& v) { return !v || utf8_valid(*v); }
bool valid_utf8(const std::optional<SecretString>& v) { return !v || utf8_valid(v->view()); }
bool valid_utf8(const std::optional<bool>&) { return true; }
bool valid_utf8(const std::optional<AccountMasked>& v) {
  return !v || (utf8_valid(v->account_id) && utf8_valid(v->broker) && utf8_valid(v->masked_label) &&
                utf8_valid(v->keyring_ref));
}

OrderedJson json_value(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
OrderedJson json_value(const std::optional<SecretString>& v) {
  return v ? OrderedJson(v->str()) : OrderedJson(nullptr);
}
OrderedJson json_value(const std::optional<bool>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
OrderedJson json_value(const std::optional<AccountMasked>& v) {
  return v ? core::store::account_masked_json(*v) : OrderedJson(nullptr);
}

template <typename T>
void copy_value(const std::optional<T>& from, std::optional<T>& to) {
  to = from;
}
void copy_value(const std::optional<SecretString>& from, std::optional<SecretString>& to) {
  if (from) {
    to = from->clone();
  } else {
    to.reset();
  }
}

// One key of the file and the record's field behind it.
struct Field {
  std::string_view key;
  // The value's text is a secret: wiped wherever a copy of it is left behind.
  bool secret;
  // The value's own keys whose repetition is refused (an object value); empty for the others.
  std::span<const std::string_view> inner_keys;
  Read (*read)(JsonNode& value, std::string_view key, ShellSettings& into);
  bool (*valid_utf8)(const ShellSettings& s);
  OrderedJson (*json)(const ShellSettings& s);
  void (*copy)(const ShellSettings& from, ShellSettings& to);
};

template <auto Member>
constexpr Field field(std::string_view key) {
  using Value = std::remove_reference_t<decltype(std::declval<ShellSettings&>().*Member)>;
  Field f{
      key,
      std::is_same_v<Value, std::optional<SecretString>>,
      {},
      [](JsonNode& value, std::string_view k, ShellSettings& into) {
        return read_value(value, k, into.*Member);
      },
      [](const ShellSettings& s) { return valid_utf8(s.*Member); },
      [](const ShellSettings& s) { return json_value(s.*Member); },
      [](const ShellSettings& from, ShellSettings& to) { copy_value(from.*Member, to.*Member); }};
  if constexpr (std::is_same_v<Value, std::optional<AccountMasked>>) f.inner_keys = kAccountKeys;
  return f;
}

// The keys in the order of the file; each is read, checked, written and copied through its row.
// A new setting is a field of ShellSettings and a row here.
constexpr Field kFields[] = {
    field<&ShellSettings::server_url>("server_url"),
    field<&ShellSettings::token_storage>("token_storage"),
    field<&ShellSettings::token>("token"),
    field<&ShellSettings::strategy_id>("strategy_id"),
    field<&ShellSettings::auto_rebalance>("auto_rebalance"),
    field<&ShellSettings::budget_cap_usdt>("budget_cap_usdt"),
    field<&ShellSettings::okx_account>("okx_account"),
};

const Field* field_named(std::string_view key) {
  for (const Field& f : kFields)
    if (f.key == key) return &f;
  return nullptr;
}

// Wipes the secret values a parsed file left in the JSON value.
void wipe_secrets(JsonNode& root) {
  for (const Field& f : kFields) {
    if (!f.secret) continue;
    if (JsonNode* v = root.find(f.key); v && v->kind == JsonNode::Kind::String) wipe(v->text);
  }
}

// The kind of a syntax error from the JSON reader's message, without the part that quotes what
// was last read ("...; last read: '<content>'").
std::string syntax_kind(std::string_view what) {
  if (auto at = what.find("syntax error"); at != std::string_view::npos) what.remove_prefix(at);
  if (auto cut = what.find("; last read"); cut != std::string_view::npos)
    what = what.substr(0, cut);
  return std::string(what);
}

// A key given twice is refused in the top object and in the object value of a key that has its
// own keys (okx_account). Deeper objects (inside keys this program does not know) are only
// required to be well-formed.
std::string refuse_repeated_key(const JsonKeyPlace& at) {
  const Field* outer = at.depth == 2 ? field_named(at.parent_key) : nullptr;
  const bool checked = at.depth == 1 || (outer && !outer->inner_keys.empty());
  if (!checked || at.object.find(at.key) == nullptr) return {};
  const bool known = at.depth == 1 ? field_named(at.key) != nullptr
                                   : std::find(outer->inner_keys.begin(), outer->inner_keys.end(),
                                               at.key) != outer->inner_keys.end();
  if (!known) return "같은 키가 두 번 나옴(알 수 없는 키)";
  return at.depth == 1 ? fmt::format("키 \"{}\" 중복", at.key)
                       : fmt::format("키 \"{}.{}\" 중복", at.parent_key, at.key);
}

// The reading of the file: any depth, repeated keys refused where they matter, syntax errors
// worded "{line}행 {column}열: {kind}", and every string zeroed when the file is refused.
const JsonReadPolicy& settings_read_policy() {
  static const JsonReadPolicy policy{
      .max_depth = SIZE_MAX,
      .check_key = refuse_repeated_key,
      .word_syntax_error =
          [](const JsonSyntaxError& e) {
            return fmt::format("{}행 {}열: {}", e.stopped_at.line, e.stopped_at.column,
                               syntax_kind(e.parser_message));
          },
      .wipe_strings_on_failure = true,
  };
  return policy;
}

std::expected<void, ShellError> settings_error(std::string_view prefix, std::string_view text) {
  return std::unexpected(ShellError::settings(fmt::format("{}{}", prefix, text)));
}

}  // namespace

ShellSettings ShellSettings::clone() const {
  ShellSettings copy;
  for (const Field& f : kFields) f.copy(*this, copy);
  return copy;
}

std::expected<SecretString, std::string> settings_json(const ShellSettings& s) {
  for (const Field& f : kFields) {
    if (!f.valid_utf8(s))
      return std::unexpected(fmt::format("키 \"{}\"의 값이 올바른 UTF-8이 아님", f.key));
  }
  OrderedJson j = OrderedJson::object();
  for (const Field& f : kFields) j[f.key] = f.json(s);
  SecretString out(j.dump(2));
  for (const Field& f : kFields) {
    if (OrderedJson& v = j[f.key]; f.secret && v.is_string()) wipe(v.get_ref<std::string&>());
  }
  return out;
}

std::expected<ShellSettings, std::string> parse_settings_json(std::string_view text) {
  if (trim(text).empty()) return std::unexpected(std::string("내용이 비어 있음"));
  // The reader would skip a byte-order mark silently; this file never has one.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("1행 1열: 바이트 순서 표시(BOM)로 시작함"));
  auto parsed = parse_strict_json(text, settings_read_policy());
  if (!parsed) return std::unexpected(parsed.error());
  JsonNode& root = *parsed;
  if (root.kind != JsonNode::Kind::Object)
    return std::unexpected(std::string("최상위 값이 JSON 객체가 아님"));

  ShellSettings s;
  for (const Field& f : kFields) {
    JsonNode* value = root.find(f.key);
    if (value == nullptr || value->kind == JsonNode::Kind::Null) continue;
    if (auto read = f.read(*value, f.key, s); !read) {
      wipe_secrets(root);
      return std::unexpected(read.error());
    }
  }
  return s;
}

std::filesystem::path settings_path(const std::filesystem::path& dir) {
  return dir / u8"settings.json";
}

std::filesystem::path settings_temp_path(const std::filesystem::path& dir) {
  return dir / u8"settings.json.tmp";
}

std::expected<std::optional<ShellSettings>, ShellError> load_settings(
    const std::filesystem::path& dir) {
  auto bytes = platform::read_file(settings_path(dir));
  if (!bytes)
    return std::unexpected(
        ShellError::settings(fmt::format("settings.json 읽기 실패: {}", bytes.error())));
  if (!bytes->has_value()) return std::optional<ShellSettings>();
  std::string& text = **bytes;
  if (!utf8_valid(text)) {
    wipe(text);
    return std::unexpected(
        ShellError::settings("settings.json 읽기 실패: 파일 내용이 올바른 UTF-8 텍스트가 아님"));
  }
  auto parsed = parse_settings_json(text);
  wipe(text);
  if (!parsed)
    return std::unexpected(
        ShellError::settings(fmt::format("settings.json 파싱 실패: {}", parsed.error())));
  // A plain-text token of an earlier installation is a stored secret like those of the credential
  // store: reports leave it out.
  if (parsed->token) known_secrets().remember(parsed->token->view());
  return std::optional<ShellSettings>(std::move(*parsed));
}

std::expected<void, ShellError> save_settings(const std::filesystem::path& dir,
                                              const ShellSettings& settings) {
  auto text = settings_json(settings);
  if (!text) return settings_error("settings.json 직렬화 실패: ", text.error());
  auto written = platform::replace_file(settings_temp_path(dir), settings_path(dir), text->view());
  if (!written) return settings_error("settings.json 쓰기 실패: ", written.error());
  return {};
}

std::mutex& settings_lock() {
  static std::mutex* lock = new std::mutex();  // never destroyed: threads may outlive main
  return *lock;
}

std::expected<ShellSettings, ShellError> update_settings(
    const std::filesystem::path& dir, const std::function<void(ShellSettings&)>& change) {
  std::lock_guard guard(settings_lock());
  auto loaded = load_settings(dir);
  if (!loaded) return std::unexpected(loaded.error());
  ShellSettings settings = loaded->has_value() ? std::move(**loaded) : ShellSettings();
  change(settings);
  if (auto saved = save_settings(dir, settings); !saved) return std::unexpected(saved.error());
  return settings;
}

StartupOptions load_startup_options(const std::filesystem::path& dir) {
  auto loaded = load_settings(dir);
  if (!loaded || !loaded->has_value()) return {};
  const ShellSettings& s = **loaded;
  StartupOptions options;
  options.auto_rebalance = s.auto_rebalance.value_or(false);
  if (s.budget_cap_usdt && brokers::okx::BudgetCap::parse(*s.budget_cap_usdt))
    options.budget_cap = s.budget_cap_usdt;
  return options;
}

}  // namespace morvik::shell
