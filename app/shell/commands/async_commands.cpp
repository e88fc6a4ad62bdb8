// submit_feedback and get_public_ip, the two commands that run on the async runtime.
#include <fmt/format.h>

#include "app/core/public_ip.h"
#include "app/shell/commands/commands.h"
#include "app/shell/telemetry.h"
#include "base/utf8.h"
#include "platform/async_runtime.h"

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
  using Lookup = std::expected<core::IpAddress, core::PublicIpError>;
  if (!state.runtime) {
    return std::unexpected(ShellError::public_ip("조회 작업 실패: 비동기 런타임 없음"));
  }
  const std::string site = state.env.deployment.maker_site_url;
  // The lookup blocks for up to its 8 s time-out, on the blocking pool rather than a worker.
  auto done = platform::run_blocking<Lookup>(*state.runtime,
                                             [site] { return core::lookup_public_ip(site); });
  if (!done)
    return std::unexpected(ShellError::public_ip(fmt::format("조회 작업 실패: {}", done.error())));
  if (!*done) return std::unexpected(ShellError::public_ip(done->error().text()));
  return PublicIp{(*done)->text(), (*done)->is_v6};
}

}  // namespace morvik::shell
