// The whole program as the benchmarks run it: a demo account of N simulated P2P cameras (cloudsim
// and camsim in the benchmark's process), a program folder made as a user's machine has it, and
// the environment of the child process the program runs in. The program's source of the
// benchmark is built with KV_APP_DIR, KV_DEVDLL925 and KV_P2PAPI_SO.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "camsim/camsim.h"
#include "tools/cloudsim/cloud_sim.h"

namespace kvbench {

// The account "demo" (password "demo1234") with `cameras` cameras of camsim's defaults, IDs
// Prefix + 8 digits, named "Camera 1" .. .
class DemoAccount {
public:
    bool Start(const std::string& dir, int cameras, const std::string& idPrefix);
    void Stop();
    std::string CameraId(int i) const;
    std::string CloudAddress() const;   // "127.0.0.1:PORT"

    camsim::Simulator sim;
    std::unique_ptr<cloudsim::CloudSim> cloud;

private:
    std::string prefix_;
};

// The resources, the plug-in, the edition naming the simulators, "Option.ini" ([Global]
// AutoStartDev=1, checkupate=0 and the lines of `globals`, the data folder below dir) and the
// stored automatic login of "demo". False (with a line on stderr) when something is missing.
bool MakeDemoProgramFolder(const std::string& dir, const DemoAccount& account, const std::string& globals = "");

// This process's environment for the program's child: offscreen, HOME in the program folder,
// and no leak report at the end in sanitizer builds (the P2P library's process-wide state
// outlives its unloading).
std::vector<std::string> ProgramEnvironment(const std::string& home);

}  // namespace kvbench
