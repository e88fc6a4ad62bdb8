#include "app/shell/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/shell/telemetry/known_secrets.h"
#include "base/json.h"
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

Read read_value(Json& v, std::string_view key, std::optional<std::string>& into) {
  if (!v.is_string()) return std::unexpected(wrong_type(key, "문자열 또는 null"));
  into = std::move(v.get_ref<std::string&>());
  return {};
}

Read read_value(Json& v, std::string_view key, std::optional<SecretString>& into) {
  std::optional<std::string> text;
  if (auto read = read_value(v, key, text); !read) return read;
  into.emplace(std::move(*text));
  wipe(*text);
  return {};
}

Read read_value(Json& v, std::string_view key, std::optional<bool>& into) {
  if (!v.is_boolean()) return std::unexpected(wrong_type(key, "true, false 또는 null"));
  into = v.get<bool>();
  return {};
}

Read read_value(Json& v, std::string_view key, std::optional<AccountMasked>& into) {
  if (!v.is_object()) return std::unexpected(wrong_type(key, "객체 또는 null"));
  std::array<std::string, 4> values;
  for (size_t i = 0; i < kAccountKeys.size(); ++i) {
    const std::string inner = fmt::format("{}.{}", key, kAccountKeys[i]);
    auto member = v.find(kAccountKeys[i]);
    if (member == v.end()) return std::unexpected(fmt::format("키 \"{}\" 없음", inner));
    if (!member->is_string()) return std::unexpected(wrong_type(inner, "문자열"));
    values[i] = member->get<std::string>();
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
  Read (*read)(Json& value, std::string_view key, ShellSettings& into);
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
      [](Json& value, std::string_view k, ShellSettings& into) {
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
void wipe_secrets(Json& root) {
  if (!root.is_object()) return;
  for (const Field& f : kFields) {
    if (!f.secret) continue;
    if (auto it = root.find(f.key); it != root.end() && it->is_string())
      wipe(it->get_ref<std::string&>());
  }
}

// Line and column (both from 1, the column in bytes) of a byte offset.
std::pair<size_t, size_t> line_column(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// The kind of a syntax error from the JSON reader's message, without the part that quotes what
// was last read ("...; last read: '<content>'").
std::string syntax_kind(std::string_view what) {
  if (auto at = what.find("syntax error"); at != std::string_view::npos) what.remove_prefix(at);
  if (auto cut = what.find("; last read"); cut != std::string_view::npos)
    what = what.substr(0, cut);
  return std::string(what);
}

// Builds the JSON value while reading and refuses a key given twice in the top object and in the
// okx_account object. Deeper objects (inside keys this program does not know) are only required
// to be well-formed.
class SettingsReader {
 public:
  using string_t = Json::string_t;

  explicit SettingsReader(std::string_view text) : text_(text) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const string_t&) { return value(Json(v)); }
  bool string(string_t& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return value(Json(nullptr)); }

  bool start_object(size_t) {
    Json* slot = place(Json::object());
    // The top object, and the object value of a key that has its own keys, refuse a repetition.
    bool checked = frames_.empty();
    std::span<const std::string_view> known;
    std::string path;
    if (frames_.size() == 1) {
      if (const Field* f = field_named(frames_.back().key); f && !f->inner_keys.empty()) {
        checked = true;
        known = f->inner_keys;
        path = frames_.back().key + ".";
      }
    }
    frames_.push_back(Frame{slot, checked, known, std::move(path), {}, {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (f.checked && !f.seen.insert(k).second) {
      const bool known = frames_.size() == 1
                             ? field_named(k) != nullptr
                             : std::find(f.known.begin(), f.known.end(), k) != f.known.end();
      error_ = known ? fmt::format("키 \"{}{}\" 중복", f.path, k)
                     : std::string("같은 키가 두 번 나옴(알 수 없는 키)");
      return false;
    }
    f.key = k;
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    Json* slot = place(Json::array());
    frames_.push_back(Frame{slot, false, {}, {}, {}, {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The reader counts the position one past the byte it stopped at.
    const auto [line, column] = line_column(text_, position == 0 ? 0 : position - 1);
    error_ = fmt::format("{}행 {}열: {}", line, column, syntax_kind(ex.what()));
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    bool checked;                             // a repeated key is refused
    std::span<const std::string_view> known;  // the keys named in that refusal (inner objects)
    std::string path;                         // "key." of an inner object, for the refusal
    std::set<std::string> seen;
    std::string key;  // the key whose value comes next (objects)
  };

  bool value(Json v) {
    place(std::move(v));
    return true;
  }
  // Puts a value where the reader stands and returns where it went.
  Json* place(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    Json& slot = (*f.value)[f.key];
    slot = std::move(v);
    return &slot;
  }

  std::string_view text_;
  Json root_;
  std::vector<Frame> frames_;
  std::string error_;
};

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
  SettingsReader reader(text);
  if (!Json::sax_parse(text, &reader, Json::input_format_t::json, true)) {
    wipe_secrets(reader.root());
    return std::unexpected(reader.error());
  }
  Json& root = reader.root();
  if (!root.is_object()) return std::unexpected(std::string("최상위 값이 JSON 객체가 아님"));

  ShellSettings s;
  for (const Field& f : kFields) {
    auto it = root.find(f.key);
    if (it == root.end() || it->is_null()) continue;
    if (auto read = f.read(*it, f.key, s); !read) {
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
