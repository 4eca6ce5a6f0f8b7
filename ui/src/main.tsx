import "./styles/fonts.css";
import "./styles/app.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { App } from "./App";
import { startCoreMirrors } from "./app/boot";
import { ErrorBoundary } from "./app/ErrorBoundary";
import { TooltipProvider } from "./components/ui/controls";
import { applyTheme, onSystemSchemeChange } from "./features/settings/theme";
import { applySettings } from "./features/terminal/registry";
import { startInventoryMirroring } from "./features/inventory/store";
import { installErrorReporting } from "./features/errors/report";
import { startUpdateWatcher } from "./features/updates/updater";
import { startCloud } from "./features/sync/boot";
import { startWorkspaces } from "./features/workspaces/wiring";
import { startAssistant } from "./features/assistant/wiring";
import { startServicePinsSync } from "./features/sync/servicePins";
import { initPlatform, isDesktopShell } from "./lib/platform";
import { installHoverGuard } from "./lib/hoverGuard";
import { installSelectionGuard, isSelectableTarget } from "./lib/pointerDrag";
import { windowService } from "./lib/shell";
import { queryClient } from "./lib/queryClient";
// Every persisted store starts loading when its module is imported.
import "./stores/inventory";
import "./features/account/persisted";
import "./features/alerts/persisted";
import "./features/assistant/persisted";
import "./features/deploy/persisted";
import "./features/files/persisted";
import "./features/services/persisted";
import "./features/vault/persisted";
import "./features/workspaces/persisted";
import { useSettingsStore } from "./stores/settings";

async function boot() {
  applyTheme(useSettingsStore.getState().theme);
  applySettings();
  useSettingsStore.subscribe((s) => {
    applyTheme(s.theme);
    applySettings();
  });
  onSystemSchemeChange(() => applyTheme(useSettingsStore.getState().theme));

  await initPlatform();
  if (isDesktopShell()) {
    void startCoreMirrors();
    startInventoryMirroring();
    startUpdateWatcher();
    startCloud();
    startWorkspaces();
    startAssistant();
    startServicePinsSync();
    installHoverGuard({ refresh: (x, y) => void windowService.refreshHover(x, y).catch(() => {}) });
  }
  installErrorReporting();

  document.addEventListener("contextmenu", (e) => {
    if (!isSelectableTarget(e.target)) e.preventDefault();
  });
  installSelectionGuard();

  const root = document.getElementById("root");
  if (!root) throw new Error("The #root element is missing from index.html.");
  createRoot(root).render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>
        <TooltipProvider delayDuration={400} skipDelayDuration={200}>
          <ErrorBoundary>
            <App />
          </ErrorBoundary>
          <Toaster position="bottom-right" closeButton toastOptions={{ className: "k-toast" }} />
        </TooltipProvider>
      </QueryClientProvider>
    </StrictMode>,
  );
}

void boot();
