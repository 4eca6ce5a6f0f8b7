// The frame's dialogs, mounted once over every region.

import { lazy, Suspense } from "react";
import { PromptHost } from "@/components/ui/PromptHost";
import { AccountDialog } from "@/features/account/AccountDialog";
import { AiAssistDialog } from "@/features/assistant/AiAssistDialog";
import { useAiAssistStore } from "@/features/assistant/assist";
import { ConnectionDialogs } from "@/features/connection/ConnectionDialogs";
import { ImportSessionsDialog } from "@/features/import/ImportSessionsDialog";
import { CommandPalette } from "@/features/palette/CommandPalette";
import { VaultHost } from "@/features/vault/VaultHost";
import { ShortcutsDialog } from "./ShortcutsDialog";
import type { AppDialogs } from "./useAppDialogs";

// The settings dialog is the heaviest view of the frame; it loads on first opening.
const SettingsDialog = lazy(() => import("@/features/settings/SettingsDialog").then((m) => ({ default: m.SettingsDialog })));
// The server dialog loads the first time a server is added or edited.
const ServerDialog = lazy(() => import("@/features/inventory/ServerDialog").then((m) => ({ default: m.ServerDialog })));

export function DialogsHost({ dialogs: d, onNewTerminal }: { dialogs: AppDialogs; onNewTerminal: () => void }) {
  return (
    <>
      <CommandPalette
        open={d.paletteOpen}
        onOpenChange={d.setPaletteOpen}
        onNewServer={() => d.openServer()}
        onImport={d.openImport}
        onOpenSettings={() => d.setSettingsOpen(true)}
        onOpenVault={() => d.setVaultOpen(true)}
        onOpenShortcuts={() => d.setShortcutsOpen(true)}
        onOpenAgent={() => useAiAssistStore.getState().openAgent()}
        onNewTerminal={onNewTerminal}
      />
      {d.serverDialog.token > 0 ? (
        <Suspense fallback={null}>
          <ServerDialog
            key={`server-${d.serverDialog.token}`}
            profile={d.serverDialog.profile}
            open={d.serverDialog.open}
            onOpenChange={(open) => d.setServerDialog((s) => ({ ...s, open }))}
          />
        </Suspense>
      ) : null}
      <ConnectionDialogs />
      <ImportSessionsDialog
        open={d.importDialog.open}
        onOpenChange={(open) => d.setImportDialog((s) => ({ ...s, open }))}
        token={d.importDialog.token}
        data={d.importDialog.data}
        source={d.importDialog.source}
      />
      {d.settingsOpen || d.settingsLoaded ? (
        <Suspense fallback={null}>
          <SettingsDialog open={d.settingsOpen} onOpenChange={d.setSettingsOpen} />
        </Suspense>
      ) : null}
      <ShortcutsDialog open={d.shortcutsOpen} onOpenChange={d.setShortcutsOpen} />
      <AccountDialog open={d.accountOpen} onOpenChange={d.setAccountOpen} />
      <VaultHost open={d.vaultOpen} onOpenChange={d.setVaultOpen} />
      <AiAssistDialog />
      <PromptHost />
    </>
  );
}
