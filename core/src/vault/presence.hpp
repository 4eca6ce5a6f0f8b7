// The owner-authentication gate. This platform has no owner prompt the core can rely on, so the gate
// answers that owner authentication is unavailable; the interface then never offers the levels that
// need it.
#pragma once

extern "C" {
// 1 when the owner can authenticate on this computer, else 0.
unsigned char kavrin_presence_available(void);
// Blocks until the owner answers; 1 when the owner authenticated. Never call it on the main thread.
unsigned char kavrin_presence_prompt(const char* reason);
}

namespace kavrin::presence {
inline constexpr const char* kDefaultReason = "Unlock Kavrin";
}
