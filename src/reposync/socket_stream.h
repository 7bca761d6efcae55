// The TCP connections of libgit2's own transports (git://, SSH): libgit2 1.5 sets no time
// limits of its own, so a dead or silent peer could hold a pull for ever. This stream
// bounds the connect and the silence on a blocking read or write, and turns on TCP keepalive
// so that a peer that vanished is noticed. SSH reads and writes the socket itself, waiting
// without a limit: a watchdog thread shuts down such a connection once no data has passed
// either way for the silence limit, which ends the pull with the same error as a silent
// git:// peer. Registered once per process by EnsureGitStarted; used by libgit2 on the
// pulling thread, the watchdog on its own.
#pragma once

#include <chrono>
#include <string>

namespace ciconfig::reposync {

// Makes libgit2 open its TCP connections through this stream (libgit2 1.5 only; other
// versions keep their own stream).
void RegisterSocketStream();

// The limits of every later connection: connect (default 30 s) and the longest silence on
// a blocking read or write (default 120 s). Tests shorten them. The HTTP client of the
// mirror applies the same limits to its own connections.
void SetSocketTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds idle);
std::chrono::milliseconds ConnectTimeout();
std::chrono::milliseconds IdleTimeout();

// A limit as the error texts name it: "120 seconds", "300 milliseconds".
std::string DescribeLimit(std::chrono::milliseconds limit);

}  // namespace ciconfig::reposync
