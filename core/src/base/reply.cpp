/*
 * Builds the refusal texts from fixed patterns; the arguments must be passed in the order of the
 * placeholders.
 */
#include "base/reply.hpp"

#include "util/format.hpp"

namespace kavrin {

std::string not_found_text(std::string_view name) { return format("Command {} not found", name); }

std::string argument_refusal(std::string_view key, std::string_view command, std::string_view reason) {
  return format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace kavrin
