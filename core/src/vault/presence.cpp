#include "vault/presence.hpp"

#include <cstring>

// Test builds link a scripted provider under this name; the product has none, so the weak reference
// stays null and the gate answers no.
extern "C" __attribute__((weak)) int kavrin_presence_test_provider(int prompt, const char* reason);

extern "C" unsigned char kavrin_presence_available(void) {
  if (kavrin_presence_test_provider) return kavrin_presence_test_provider(0, nullptr) > 0 ? 1 : 0;
  return 0;
}

extern "C" unsigned char kavrin_presence_prompt(const char* reason) {
  const char* shown = (reason && *reason) ? reason : kavrin::presence::kDefaultReason;
  if (kavrin_presence_test_provider) return kavrin_presence_test_provider(1, shown) > 0 ? 1 : 0;
  return 0;
}
