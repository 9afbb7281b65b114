#pragma once
// Base64 of the simulated cameras' Basic logins: what a client must send, padded, one line.

#include <string>

namespace camsim {

std::string Base64(const std::string& In);

}  // namespace camsim
