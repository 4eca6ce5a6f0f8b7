// Which of the frame's dialogs are open. A dialog that is re-opened with a new token mounts
// afresh, so its form starts from the profile or source it was opened for.

import { useCallback, useRef, useState } from "react";
import { beginSessionImport } from "@/features/import/sessionImport";
import type { SessionImport, SessionImportSource } from "@/types/ipc";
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
  const [serverDialog, setServerDialog] = useState<{ open: boolean; token: number; profile?: ServerProfile }>({ open: false, token: 0 });
  const [importDialog, setImportDialog] = useState<{ open: boolean; token: number; source: SessionImportSource; data: SessionImport | null }>({
    open: false,
    token: 0,
    source: "ssh_config",
    data: null,
  });
  const importToken = useRef(0);

  const openServer = (profile?: ServerProfile) => setServerDialog((d) => ({ open: true, token: d.token + 1, profile }));
  // The dialog opens at once on its loading view; the answer lands only if no newer import started
  // meanwhile (closing the dialog does not stop the reading, and its late answer is kept).
  const openImport = useCallback((source: SessionImportSource) => {
    const token = ++importToken.current;
    setImportDialog({ open: true, token, source, data: null });
    void beginSessionImport(source).then((data) =>
      setImportDialog((d) => (d.token !== token ? d : data ? { ...d, data } : { ...d, open: false })),
    );
  }, []);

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
    serverDialog,
    setServerDialog,
    openServer,
    importDialog,
    setImportDialog,
    openImport,
  };
}

export type AppDialogs = ReturnType<typeof useAppDialogs>;
