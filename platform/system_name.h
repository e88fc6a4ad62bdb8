#pragma once
// The name of the operating system the program was built to run on, as reports give it ("linux",
// "windows"). Each platform's file defines it.

#include <string_view>

namespace morvik::platform {

std::string_view system_name();

}  // namespace morvik::platform
