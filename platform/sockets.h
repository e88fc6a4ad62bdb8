#pragma once
// The system's sockets, for the program's own loopback listener and the tests' raw peers: started
// once for the process where the system asks for it (Winsock on Windows; nothing to start on
// POSIX), and the program's sentence for a socket error code.

#include <string>

namespace morvik::platform {

// Starts the sockets the first time it is called; true when they can be used.
bool start_sockets();

// A short sentence for a socket error code (errno on POSIX, a Winsock code on Windows).
std::string socket_error_text(int code);

}  // namespace morvik::platform
