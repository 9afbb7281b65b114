#pragma once
// The camera simulator shared by every test of a process: the P2P library keeps the first server
// text it was given, so one camsim serves them all, and the program's P2P server text points at
// it. Header-only: the binaries that include it link libcamsim and the device layer.

#include <gtest/gtest.h>

#include <string>

#include "camsim/camsim.h"
#include "core/settings.h"

namespace kvtest {

inline camsim::Simulator*& SharedSimSlot() {
    static camsim::Simulator* sim = nullptr;
    return sim;
}

// Started on first use; the process's program folder must exist by then.
inline camsim::Simulator& SharedSim() {
    camsim::Simulator*& sim = SharedSimSlot();
    if (!sim) {
        auto* s = new camsim::Simulator();
        camsim::Options o;
        std::string err;
        if (!s->Start(o, &err)) ADD_FAILURE() << "camsim: " << err;
        GP2PServer = s->Address();
        sim = s;
    }
    return *sim;
}

// At the end of the process, after every test.
inline void StopSharedSim() {
    delete SharedSimSlot();
    SharedSimSlot() = nullptr;
}

}  // namespace kvtest
