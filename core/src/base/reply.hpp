// The answer channel of one call, and the command frame's refusal texts: what the desktop shell and the
// command frame share, so the shell needs nothing above this layer.
#pragma once
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace kavrin {

// Exactly one of the two is called, once, from any thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(Json value) = 0;
  // The CoreError object, or a refusal text (a JSON string).
  virtual void reject(Json value) = 0;
};

// "Command {} not found".
std::string not_found_text(std::string_view name);
// "invalid args `{key}` for command `{command}`: {reason}".
std::string argument_refusal(std::string_view key, std::string_view command, std::string_view reason);

}  // namespace kavrin
