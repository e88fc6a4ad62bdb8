#pragma once
// Winsock for the program's own sockets: started once for the process (and never stopped, as
// other threads may hold sockets until the end).

namespace morvik::platform::windows {

// Starts Winsock 2.2 the first time it is called; true when it is running.
bool ensure_winsock();

}  // namespace morvik::platform::windows
