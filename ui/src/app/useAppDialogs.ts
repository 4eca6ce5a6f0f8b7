// Which of the frame's dialogs are open. A dialog that is re-opened with a new token mounts
// afresh, so its form starts from the profile or source it was opened for.

import { useCallback, useState } from "react";
import type { SessionImportSource } from "@/types/ipc";
import type { ServerProfile } from "@/features/inventory/types";

export function useAppDialogs() {
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [settingsOpen, setSettingsOpenState] = useState(false);
  // Once loaded the settings dialog stays mounted, so closing it plays its exit.
  const [settingsLoaded, setSettingsLoaded] = useState(false);
  const setSettingsOpen = useCallback((open: boolean) => {
    if (open) setSettingsLoaded(true);
    setSettingsOpenState(open);
  }, []);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const [accountOpen, setAccountOpen] = useState(false);
  const [vaultOpen, setVaultOpen] = useState(false);
  const [agentOpen, setAgentOpen] = useState(false);
  const [serverDialog, setServerDialog] = useState<{ open: boolean; token: number; profile?: ServerProfile }>({ open: false, token: 0 });
  const [importDialog, setImportDialog] = useState<{ open: boolean; token: number; source: SessionImportSource }>({
    open: false,
    token: 0,
    source: "ssh_config",
  });

  const openServer = (profile?: ServerProfile) => setServerDialog((d) => ({ open: true, token: d.token + 1, profile }));
  const openImport = (source: SessionImportSource) => setImportDialog((d) => ({ open: true, token: d.token + 1, source }));

  return {
    paletteOpen,
    setPaletteOpen,
    settingsOpen,
    settingsLoaded,
    setSettingsOpen,
    shortcutsOpen,
    setShortcutsOpen,
    accountOpen,
    setAccountOpen,
    vaultOpen,
    setVaultOpen,
    agentOpen,
    setAgentOpen,
    serverDialog,
    setServerDialog,
    openServer,
    importDialog,
    setImportDialog,
    openImport,
  };
}

export type AppDialogs = ReturnType<typeof useAppDialogs>;
