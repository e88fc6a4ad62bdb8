// submit_feedback and get_public_ip, the two commands that run on the async runtime.
#include <fmt/format.h>

#include "app/core/public_ip.h"
#include "app/shell/commands/commands.h"
#include "platform/async_runtime.h"

namespace morvik::shell {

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
