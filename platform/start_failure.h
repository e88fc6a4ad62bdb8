#pragma once
// The user sees why the program could not start: a program without a console (the Windows GUI
// program) shows the sentence in a message box; on Linux the text on standard error and in the
// log is what the user sees, and nothing more is shown.

#include <string_view>

namespace morvik::platform {

// Shows `text` with the title `app_name` and waits for the user to close it. Each platform's
// implementation file defines it.
void show_start_failure(std::string_view app_name, std::string_view text);

}  // namespace morvik::platform
