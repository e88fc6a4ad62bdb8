// Commands whose bodies wait for the shell's token storage, engine assembly and reporter.
#include "app/shell/commands/commands.h"

namespace morvik::shell {

namespace {
ShellError not_built() { return ShellError::init("아직 준비되지 않은 명령"); }
}  // namespace

std::optional<std::string> report_client_error(ShellState&, std::string_view, std::string_view) {
  return std::nullopt;
}
std::expected<std::optional<BacktestCurve>, ShellError> get_backtest_curve(ShellState&,
                                                                           std::string_view) {
  return std::unexpected(not_built());
}
std::expected<ServerConfigView, ShellError> begin_oauth(ShellState&) {
  return std::unexpected(not_built());
}
std::expected<ServerConfigView, ShellError> set_subscription(ShellState&, std::string_view,
                                                             std::string_view) {
  return std::unexpected(not_built());
}
std::expected<RegisteredAccount, ShellError> register_api_key(ShellState&, std::string, std::string,
                                                              std::string) {
  return std::unexpected(not_built());
}
std::expected<std::string, ShellError> submit_feedback(ShellState&, std::string_view,
                                                       std::string_view,
                                                       const std::optional<std::string>&) {
  return std::unexpected(not_built());
}
std::expected<PublicIp, ShellError> get_public_ip(ShellState&) {
  return std::unexpected(not_built());
}

}  // namespace morvik::shell
