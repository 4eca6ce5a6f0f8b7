// Random identifiers: UUID version 4 from the kernel's random source.
#pragma once
#include <string>

namespace kavrin {

// UUID version 4, lower-case hyphenated, from the kernel's random source.
std::string new_uuid();

}  // namespace kavrin
