#include "app/shell/settings.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <vector>

#include "app/shell/telemetry/known_secrets.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/file_io.h"

namespace morvik::shell {

namespace {

constexpr std::array<std::string_view, 7> kKeys = {
    "server_url",     "token_storage",   "token",      "strategy_id",
    "auto_rebalance", "budget_cap_usdt", "okx_account"};
constexpr std::array<std::string_view, 4> kAccountKeys = {"account_id", "broker", "masked_label",
                                                          "keyring_ref"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view key) {
  for (auto name : names)
    if (name == key) return true;
  return false;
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
    bool checked = false;
    if (frames_.empty()) {
      checked = true;
    } else if (frames_.size() == 1 && frames_.back().key == "okx_account") {
      checked = true;
    }
    frames_.push_back(Frame{slot, checked, {}, {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (f.checked && !f.seen.insert(k).second) {
      const bool known = frames_.size() == 1 ? one_of(kKeys, k) : one_of(kAccountKeys, k);
      const std::string where = frames_.size() == 1 ? std::string(k) : "okx_account." + k;
      error_ = known ? fmt::format("키 \"{}\" 중복", where)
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
    frames_.push_back(Frame{slot, false, {}, {}});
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
    bool checked;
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

std::string wrong_type(std::string_view key, std::string_view expected) {
  return fmt::format("키 \"{}\"의 값은 {}이어야 함", key, expected);
}

// A string key: absent (missing or null), a text, or the error.
std::expected<std::optional<std::string>, std::string> string_member(Json& object,
                                                                     std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(wrong_type(key, "문자열 또는 null"));
  return std::optional<std::string>(std::move(it->get_ref<std::string&>()));
}

std::expected<std::optional<AccountMasked>, std::string> account_member(Json& object) {
  auto it = object.find("okx_account");
  if (it == object.end() || it->is_null()) return std::optional<AccountMasked>();
  if (!it->is_object()) return std::unexpected(wrong_type("okx_account", "객체 또는 null"));
  std::array<std::string, 4> values;
  for (size_t i = 0; i < kAccountKeys.size(); ++i) {
    const std::string key(kAccountKeys[i]);
    auto member = it->find(key);
    if (member == it->end()) return std::unexpected(fmt::format("키 \"okx_account.{}\" 없음", key));
    if (!member->is_string()) return std::unexpected(wrong_type("okx_account." + key, "문자열"));
    values[i] = member->get<std::string>();
  }
  return std::optional<AccountMasked>(AccountMasked{values[0], values[1], values[2], values[3]});
}

std::expected<void, ShellError> settings_error(std::string_view prefix, std::string_view text) {
  return std::unexpected(ShellError::settings(fmt::format("{}{}", prefix, text)));
}

}  // namespace

ShellSettings ShellSettings::clone() const {
  ShellSettings copy;
  copy.server_url = server_url;
  copy.token_storage = token_storage;
  if (token) copy.token = token->clone();
  copy.strategy_id = strategy_id;
  copy.auto_rebalance = auto_rebalance;
  copy.budget_cap_usdt = budget_cap_usdt;
  copy.okx_account = okx_account;
  return copy;
}

std::expected<SecretString, std::string> settings_json(const ShellSettings& s) {
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"server_url", &s.server_url},
      {"token_storage", &s.token_storage},
      {"strategy_id", &s.strategy_id},
      {"budget_cap_usdt", &s.budget_cap_usdt}};
  for (const auto& [key, text] : texts) {
    if (*text && !utf8_valid(**text))
      return std::unexpected(fmt::format("키 \"{}\"의 값이 올바른 UTF-8이 아님", key));
  }
  if (s.token && !utf8_valid(s.token->view()))
    return std::unexpected(std::string("키 \"token\"의 값이 올바른 UTF-8이 아님"));
  if (s.okx_account) {
    const AccountMasked& a = *s.okx_account;
    for (const std::string* v : {&a.account_id, &a.broker, &a.masked_label, &a.keyring_ref}) {
      if (!utf8_valid(*v))
        return std::unexpected(std::string("키 \"okx_account\"의 값이 올바른 UTF-8이 아님"));
    }
  }

  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
  };
  OrderedJson j = OrderedJson::object();
  j["server_url"] = text_or_null(s.server_url);
  j["token_storage"] = text_or_null(s.token_storage);
  j["token"] = s.token ? OrderedJson(s.token->str()) : OrderedJson(nullptr);
  j["strategy_id"] = text_or_null(s.strategy_id);
  j["auto_rebalance"] = s.auto_rebalance ? OrderedJson(*s.auto_rebalance) : OrderedJson(nullptr);
  j["budget_cap_usdt"] = text_or_null(s.budget_cap_usdt);
  j["okx_account"] =
      s.okx_account ? core::store::account_masked_json(*s.okx_account) : OrderedJson(nullptr);
  SecretString out(j.dump(2));
  if (s.token) wipe(j["token"].get_ref<std::string&>());
  return out;
}

std::expected<ShellSettings, std::string> parse_settings_json(std::string_view text) {
  if (trim(text).empty()) return std::unexpected(std::string("내용이 비어 있음"));
  // The reader would skip a byte-order mark silently; this file never has one.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("1행 1열: 바이트 순서 표시(BOM)로 시작함"));
  SettingsReader reader(text);
  if (!Json::sax_parse(text, &reader, Json::input_format_t::json, true)) {
    if (reader.root().is_object()) {
      if (auto token = reader.root().find("token");
          token != reader.root().end() && token->is_string())
        wipe(token->get_ref<std::string&>());
    }
    return std::unexpected(reader.error());
  }
  Json& root = reader.root();
  if (!root.is_object()) return std::unexpected(std::string("최상위 값이 JSON 객체가 아님"));

  ShellSettings s;
  std::string failure;
  auto text_key = [&](std::string_view key, std::optional<std::string>& into) {
    if (!failure.empty()) return;
    auto v = string_member(root, key);
    if (!v) {
      failure = v.error();
      return;
    }
    into = std::move(*v);
  };
  text_key("server_url", s.server_url);
  text_key("token_storage", s.token_storage);
  std::optional<std::string> token;
  text_key("token", token);
  if (token) {
    s.token.emplace(std::move(*token));
    wipe(*token);
  }
  text_key("strategy_id", s.strategy_id);
  if (failure.empty()) {
    auto it = root.find("auto_rebalance");
    if (it != root.end() && !it->is_null()) {
      if (it->is_boolean()) {
        s.auto_rebalance = it->get<bool>();
      } else {
        failure = wrong_type("auto_rebalance", "true, false 또는 null");
      }
    }
  }
  text_key("budget_cap_usdt", s.budget_cap_usdt);
  if (failure.empty()) {
    auto account = account_member(root);
    if (account) {
      s.okx_account = std::move(*account);
    } else {
      failure = account.error();
    }
  }
  if (!failure.empty()) return std::unexpected(failure);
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

std::optional<Decimal> budget_cap_value(std::string_view stored) {
  auto value = Decimal::parse_plain(trim(stored));
  if (!value || *value <= Decimal()) return std::nullopt;
  return value;
}

StartupOptions load_startup_options(const std::filesystem::path& dir) {
  auto loaded = load_settings(dir);
  if (!loaded || !loaded->has_value()) return {};
  const ShellSettings& s = **loaded;
  StartupOptions options;
  options.auto_rebalance = s.auto_rebalance.value_or(false);
  if (s.budget_cap_usdt && budget_cap_value(*s.budget_cap_usdt))
    options.budget_cap = s.budget_cap_usdt;
  return options;
}

}  // namespace morvik::shell
