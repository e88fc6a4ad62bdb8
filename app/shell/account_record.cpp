#include "app/shell/account_record.h"

#include <fmt/format.h>

#include "app/core/store/store.h"
#include "app/shell/data_dir.h"
#include "app/shell/settings.h"
#include "base/utf8.h"

namespace morvik::shell {

std::string mask_account_id(std::string_view account_id) {
  const size_t length = utf8_length(account_id);
  if (length < 5) return "***";
  const std::string first = utf8_prefix(account_id, 1);
  const size_t last_at = utf8_prefix(account_id, length - 1).size();
  return fmt::format("{}***{}", first, account_id.substr(last_at));
}

std::expected<void, ShellError> persist_registered_account(const std::filesystem::path& dir,
                                                           const AccountMasked& account) {
  {
    auto store = core::store::Store::open_for_account(database_path(dir), account);
    if (!store) return std::unexpected(shell_error_from_core(core::CoreError(store.error())));
  }  // closed before the settings lock is taken
  auto saved = update_settings(dir, [&](ShellSettings& s) { s.okx_account = account; });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace morvik::shell
