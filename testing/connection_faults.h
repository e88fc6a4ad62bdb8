#pragma once
// The socket-level faults the loopback fakes inject, as platform code: connection_faults_posix.cpp
// and connection_faults_windows.cpp.

#include <vector>

namespace morvik::test {

// Writing to a connection whose peer has gone (a client that gave up) fails instead of ending
// the process.
void ignore_broken_pipes();

// Ends the server side of the connection between the two ports without sending anything: the
// peer reads end of file before any byte of a reply. cpp-httplib does not hand the socket to
// handlers, so it is found among the process's sockets by its two ports.
void close_without_reply(int local_port, int remote_port);

// The peers' ports of the connections that the process has accepted on the local port, open at
// the moment of the call (a connection that carried no request yet among them).
std::vector<int> accepted_peer_ports(int local_port);

}  // namespace morvik::test
