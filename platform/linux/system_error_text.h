#pragma once
// The system's own sentence for an errno value, as the Linux files put it in their error texts.
// One definition for them all: those files are compiled together in a combined-source build.

#include <string>
#include <system_error>

namespace morvik::platform {

inline std::string system_error_text(int code) { return std::system_category().message(code); }

}  // namespace morvik::platform
