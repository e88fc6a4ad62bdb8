#include "platform/system_name.h"

namespace morvik::platform {

std::string_view system_name() { return "linux"; }

}  // namespace morvik::platform
