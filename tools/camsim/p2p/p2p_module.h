// The P2P camera family: the plain directory lookup and the TLS camera session.
#pragma once

#include "sim_core.h"

namespace camsim {

ProtocolModule P2PModule();

}  // namespace camsim
