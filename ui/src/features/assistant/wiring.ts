// Where the assistant meets the rest of the interface: its chats ride along with the sync, open after
// every vault unlock, and an erase empties them together with the session allowances.

import { joinSync } from "@/features/sync/participants";
import { onVaultOpened } from "@/features/vault/store";
import { clearExecAllow } from "./allow";
import { resetChats } from "./chats";
import { AI_CHATS_WIRE, adoptPulledAiChats, applyAiChatPush, collectDirtyAiChats, revealSealedAiChats } from "./chatSync";

let hooked = false;

export function startAssistant(): void {
  if (hooked) return;
  hooked = true;
  onVaultOpened(revealSealedAiChats);
  joinSync({
    wireKey: AI_CHATS_WIRE,
    collectDirty: collectDirtyAiChats,
    applyPush: (res) => void applyAiChatPush(res).catch(() => {}),
    adoptPulled: adoptPulledAiChats,
    erase: () => {
      resetChats();
      clearExecAllow();
    },
  });
}
