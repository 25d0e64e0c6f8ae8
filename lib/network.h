// Finding a free host TCP port for the forwarded ports of the machine.
//
// Threads: reentrant, apart from the shared timestamp buffer on the
// socket-failure path.
#pragma once

// A TCP port on 127.0.0.1 that was free a moment ago: the system chooses it
// for a socket that is bound and closed again, so another process may take
// it before the caller does. Returns 0 with port set (1..65535); ERR_SOCKET
// or ERR_FCNTL from open_stream_socket; ERR_BIND; or a positive errno value
// when getsockname() fails. port is unchanged on failure.
int find_free_port(int& port);

// A close-on-exec stream socket of the given address family into sock.
// Returns 0; ERR_SOCKET (after a "<timestamp> socket(): <reason>" line on
// stderr) or ERR_FCNTL (socket closed again). sock is unchanged on failure.
int open_stream_socket(int& sock, int family);
