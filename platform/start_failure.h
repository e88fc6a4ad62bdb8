#pragma once
// The user sees why the program could not start, or what a start did instead of starting: a program
// without a console (the Windows GUI program) shows the sentence in a message box; on Linux the
// text on standard error and in the log is what the user sees, and nothing more is shown.

#include <string_view>

namespace morvik::platform {

// Shows `text` with the title `app_name` and waits for the user to close it. Each platform's
// implementation file defines it.
void show_start_failure(std::string_view app_name, std::string_view text);

// The same for what a start did that is no failure (it handed over to the running copy): shown
// as information.
void show_start_notice(std::string_view app_name, std::string_view text);

}  // namespace morvik::platform
