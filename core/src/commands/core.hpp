#pragma once
#include <string>

#include "commands/dispatch.hpp"

namespace kavrin::commands {

// The computer's name: `hostname`'s trimmed output, or "Kavrin" when it gives nothing.
std::string device_hostname_value();

}  // namespace kavrin::commands
