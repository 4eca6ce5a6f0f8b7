// Where each subsystem attaches its command bodies and record decoders. A command without a binding
// answers that it is not available in this build.
#include "commands/dispatch.hpp"

namespace kavrin::commands {

void bind_core(Binder& b);  // commands/core.cpp

void bind_all(Binder& b) {
  bind_core(b);
}

}  // namespace kavrin::commands
