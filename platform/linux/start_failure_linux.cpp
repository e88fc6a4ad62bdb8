// On Linux the start-up failure (or notice) is on standard error and in the log; nothing more is
// shown.

#include "platform/start_failure.h"

namespace morvik::platform {

void show_start_failure(std::string_view, std::string_view) {}

void show_start_notice(std::string_view, std::string_view) {}

}  // namespace morvik::platform
