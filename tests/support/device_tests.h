#pragma once
// The run of a device test binary: SIGPIPE ignored (a peer closing mid-write must not end the
// process; the program ignores it too), the tests, then a bounded wait until every stream thread
// and tracked thread they started has ended, so that none outlives the globals it uses.

namespace kvtest {

// Returns what RUN_ALL_TESTS returned.
int RunDeviceTests(int& argc, char** argv);

}  // namespace kvtest
