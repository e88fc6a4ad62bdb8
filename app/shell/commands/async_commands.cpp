// submit_feedback and get_public_ip, the two commands that run on the async runtime's blocking
// pool: both wait for the network.
#include "app/core/public_ip.h"
#include "app/shell/commands/commands.h"
#include "app/shell/telemetry/telemetry.h"
#include "base/utf8.h"

namespace morvik::shell {

std::expected<std::string, ShellError> submit_feedback(ShellState& state, std::string_view category,
                                                       std::string_view message,
                                                       const std::optional<std::string>& contact) {
  // The category is checked before the message; nothing is sent when either is refused.
  const std::string_view kind = trim(category);
  if (kind != "inquiry" && kind != "bug")
    return std::unexpected(ShellError::feedback("잘못된 분류"));
  const std::string_view text = trim(message);
  if (text.empty()) return std::unexpected(ShellError::feedback("내용을 입력하세요"));
  if (!state.reporter) return std::unexpected(ShellError::feedback("보고 기능 없음"));
  std::optional<std::string_view> contact_view;
  if (contact) contact_view = *contact;
  auto sent = state.reporter->send_feedback(kind, text, contact_view);
  if (!sent) return std::unexpected(ShellError::feedback(sent.error()));
  return *sent;
}

std::expected<PublicIp, ShellError> get_public_ip(ShellState& state) {
  // One blocking lookup of up to its 8 s time-out: the dispatcher runs this body on the blocking
  // pool, never on a worker.
  auto found = core::lookup_public_ip(state.env.deployment.maker_site_url);
  if (!found) return std::unexpected(ShellError::public_ip(found.error().text()));
  return PublicIp{found->text(), found->is_v6};
}

}  // namespace morvik::shell
