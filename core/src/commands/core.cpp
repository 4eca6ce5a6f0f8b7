// Commands of the application core itself.
#include "commands/core.hpp"

#include "util/utf8.hpp"
#include "util/process.hpp"

namespace kavrin::commands {

std::string device_hostname_value() {
  // The macOS name service has no counterpart here, so its step is skipped: hostname, then the
  // product's name.
  for (const auto& argv : {std::vector<std::string>{"hostname"}}) {
    if (auto out = process::run_capture(argv)) {
      std::string text = utf8_lossy(out->out);
      auto name = trim(text);
      if (!name.empty()) return std::string(name);
    }
  }
  return "Kavrin";
}

static Json device_hostname(CallContext&) { return device_hostname_value(); }

void bind_core(Binder& b) { b.sync("device_hostname", device_hostname); }

}  // namespace kavrin::commands
