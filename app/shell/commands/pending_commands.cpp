// Commands whose bodies wait for the shell's reporter.
#include "app/shell/commands/commands.h"

namespace morvik::shell {

std::optional<std::string> report_client_error(ShellState&, std::string_view, std::string_view) {
  return std::nullopt;
}
// Refuses each call with the same feedback error and reads none of its arguments, so the caller
// gets a plain failure and nothing of the text is kept.
std::expected<std::string, ShellError> submit_feedback(ShellState&, std::string_view,
                                                       std::string_view,
                                                       const std::optional<std::string>&) {
  return std::unexpected(ShellError::feedback("아직 준비되지 않은 명령"));
}

}  // namespace morvik::shell
