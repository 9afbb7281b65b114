#pragma once
// Datagram receives counted where they reach the kernel: every recvmmsg call that took at least
// one datagram, by the name of the thread that made it. A binary that links this file has its
// recvmmsg stand in front of the C library's (which it calls), so a test sees how often a stream
// thread really went to its socket, with nothing counted inside the program.

#include <cstdint>
#include <string>

namespace kvtest {

// Calls so far by threads named `threadName` (as the thread set it, at most 15 characters).
uint64_t DatagramReceives(const std::string& threadName);
// The datagrams those calls took.
uint64_t DatagramsReceived(const std::string& threadName);

}  // namespace kvtest
