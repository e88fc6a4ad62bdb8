#include <system_error>

#include "platform/sockets.h"

namespace morvik::platform {

bool start_sockets() { return true; }

std::string socket_error_text(int code) { return std::generic_category().message(code); }

}  // namespace morvik::platform
