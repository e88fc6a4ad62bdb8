#pragma once
// Naming the calling thread, so that debuggers and process listings show what it is for
// ("morvik-scheduler"). Each platform's file defines it; a name the system refuses is ignored.

#include <string_view>

namespace morvik::platform {

void set_current_thread_name(std::string_view name);

}  // namespace morvik::platform
