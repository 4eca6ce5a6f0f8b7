import { Tabs } from "radix-ui";
import { RadioGroup } from "radix-ui";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Trash2 } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Input, SegmentedControl, Slider, Switch } from "@/components/ui/controls";
import { cn } from "@/lib/cn";
import { formatRelative } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import { forgetTrustedHost, listTrustedHosts } from "./knownHosts";
import { isDesktopShell } from "@/lib/platform";
import { applySettings } from "@/features/terminal/registry";
import { useLoadState } from "@/stores/persist";
import { useVaultStore, vault } from "@/features/vault";
import {
  MAX_FONT_SIZE,
  MIN_FONT_SIZE,
  SCROLLBACK_PRESETS,
  useSettingsStore,
  type Settings,
  type ThemeMode,
} from "@/stores/settings";
import { AlertsTab } from "@/features/alerts/AlertsTab";
import { UpdatesRow } from "@/features/updates/UpdatesRow";
import { PluginsCatalogueSection } from "@/features/services/PluginsCatalogueSection";
import { applyTheme, ensureDeviceName, matchTerminalFont, nearestScrollbackPreset, TERMINAL_FONTS } from "./theme";

/** One update step for every control: store, then re-apply what depends on it. */
export function updateSetting<K extends keyof Settings>(key: K, value: Settings[K]): void {
  useSettingsStore.getState().set(key, value);
  if (key === "theme") applyTheme(value as ThemeMode);
  if (String(key).startsWith("terminal")) applySettings();
}

function Row({ title, line, control, testId }: { title: ReactNode; line?: ReactNode; control: ReactNode; testId?: string }) {
  return (
    <div className="k-setting-row" data-testid={testId}>
      <div className="k-setting-text">
        <div className="k-setting-title">{title}</div>
        {line ? <div className="k-setting-line">{line}</div> : null}
      </div>
      <div className="k-setting-control">{control}</div>
    </div>
  );
}

function ThemePreview({ dark }: { dark: boolean }) {
  return (
    <div className={cn("k-theme-preview", dark ? "k-theme-preview-dark" : "k-theme-preview-light")}>
      <div className="k-theme-preview-bar" />
      <div className="k-theme-preview-line" />
      <div className="k-theme-preview-line k-short" />
    </div>
  );
}

function AppearanceTab() {
  const theme = useSettingsStore((s) => s.theme);
  const dualPane = useSettingsStore((s) => s.dualPane);
  const deviceName = useSettingsStore((s) => s.deviceName);
  const cards: { value: ThemeMode; label: string }[] = [
    { value: "dark", label: "Dark" },
    { value: "light", label: "Light" },
    { value: "system", label: "System" },
  ];
  return (
    <div className="k-settings-section">
      <div className="k-setting-title">Theme</div>
      <RadioGroup.Root className="k-theme-cards" value={theme} onValueChange={(v) => updateSetting("theme", v as ThemeMode)} aria-label="Theme" data-testid="settings-theme">
        {cards.map((c) => (
          <RadioGroup.Item key={c.value} value={c.value} className={cn("k-theme-card", theme === c.value && "k-selected")} data-testid={`settings-theme-${c.value}`}>
            {c.value === "system" ? (
              <div className="k-theme-split">
                <ThemePreview dark />
                <ThemePreview dark={false} />
              </div>
            ) : (
              <ThemePreview dark={c.value === "dark"} />
            )}
            <span>{c.label}</span>
          </RadioGroup.Item>
        ))}
      </RadioGroup.Root>
      <Row
        title="Local + remote file panes"
        line="Stack your filesystem above the server so you can drag files either way."
        control={<Switch checked={dualPane} onCheckedChange={(v) => updateSetting("dualPane", v)} label="Local + remote file panes" testId="settings-dual-pane" />}
      />
      <Field label="Device name" htmlFor="k-device-name" hint="Filled from this computer; you can rename it. Shown in the device list of your account.">
        <Input id="k-device-name" data-testid="settings-device-name" value={deviceName} placeholder="This computer" onChange={(e) => updateSetting("deviceName", e.target.value)} />
      </Field>
    </div>
  );
}

function TerminalTab() {
  const s = useSettingsStore();
  const font = matchTerminalFont(s.terminalFontFamily);
  const scrollback = nearestScrollbackPreset(s.terminalScrollback);
  return (
    <div className="k-settings-section">
      <div
        className="k-terminal-preview"
        data-testid="settings-terminal-preview"
        style={{ fontFamily: s.terminalFontFamily, fontSize: s.terminalFontSize, lineHeight: 1.45 }}
      >
        <div>
          <span className="k-accent-ink">deploy@web-1</span>:<span className="k-info-ink">~/app</span>$ ls -la
          <span className={cn("k-block-cursor", s.terminalCursorBlink && "k-blink")} />
        </div>
        <div>drwxr-xr-x  5 deploy deploy 4096 Mar  3 09:12 .</div>
        <div>-rw-r--r--  1 deploy deploy  812 Mar  3 09:10 compose.yaml</div>
      </div>
      <div className="k-setting-title">Font family</div>
      <RadioGroup.Root
        className="k-font-cards"
        value={font.id}
        aria-label="Font family"
        data-testid="settings-font-family"
        onValueChange={(id) => {
          const f = TERMINAL_FONTS.find((x) => x.id === id);
          if (f) updateSetting("terminalFontFamily", f.stack);
        }}
      >
        {TERMINAL_FONTS.map((f) => (
          <RadioGroup.Item key={f.id} value={f.id} className={cn("k-font-card", font.id === f.id && "k-selected")} data-testid={`settings-font-${f.id}`}>
            <span className="k-font-label">{f.label}</span>
            <span className="k-font-sample" style={{ fontFamily: f.stack }}>
              {f.sample}
            </span>
          </RadioGroup.Item>
        ))}
      </RadioGroup.Root>
      <Row
        title="Font size"
        control={
          <div className="k-slider-row">
            <Slider value={s.terminalFontSize} min={MIN_FONT_SIZE} max={MAX_FONT_SIZE} step={1} onChange={(v) => updateSetting("terminalFontSize", v)} testId="settings-font-size" label="Font size" />
            <span className="k-slider-value" data-testid="settings-font-size-value">
              {s.terminalFontSize}px
            </span>
          </div>
        }
      />
      <Row
        title="Scrollback"
        control={
          <SegmentedControl
            label="Scrollback"
            testId="settings-scrollback"
            value={scrollback}
            onChange={(v) => updateSetting("terminalScrollback", v)}
            segments={SCROLLBACK_PRESETS.map((p) => ({ value: p, label: `${p / 1000}k` }))}
          />
        }
      />
      <Row
        title="Blinking cursor"
        line="Pulse the caret in the active shell"
        control={<Switch checked={s.terminalCursorBlink} onCheckedChange={(v) => updateSetting("terminalCursorBlink", v)} label="Blinking cursor" testId="settings-cursor-blink" />}
      />
    </div>
  );
}


function TrustedHostKeys() {
  const qc = useQueryClient();
  const inShell = isDesktopShell();
  const q = useQuery({ queryKey: ["knownHosts", "list"], queryFn: () => listTrustedHosts(), enabled: inShell });
  if (!inShell) return <p className="k-muted">Trusted host keys are kept by the desktop application.</p>;
  if (q.isPending) return <p className="k-muted">Loading…</p>;
  if (q.isError) return <p className="k-danger-ink">{errorMessage(q.error)}</p>;
  if (q.data.length === 0) return <p className="k-muted">No host keys trusted yet.</p>;
  return (
    <ul className="k-known-hosts" data-testid="settings-known-hosts">
      {q.data.map((r) => {
        const where = r.port === 22 ? r.host : `${r.host}:${r.port}`;
        return (
          <li key={`${r.host}:${r.port}`}>
            <div className="k-known-host-text">
              <div className="k-known-host-name">{where}</div>
              <div className="k-mono k-small k-ellipsis" data-selectable>
                {r.keyType} {r.fingerprint}
              </div>
              <div className="k-muted k-small">{formatRelative(r.acceptedAt)}</div>
            </div>
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label={`Forget ${r.host}`}
              onClick={async () => {
                try {
                  await forgetTrustedHost(r.host, r.port);
                  await qc.invalidateQueries({ queryKey: ["knownHosts", "list"] });
                  toast(`Forgot the key for ${r.host}`);
                } catch (err) {
                  toast.error("Could not forget the key", { description: errorMessage(err) });
                }
              }}
            >
              <Trash2 size={14} />
            </Button>
          </li>
        );
      })}
    </ul>
  );
}

function VaultProtectionRow() {
  useVaultStore();
  const level = vault.protectionLevel();
  const unlocked = vault.isUnlocked();
  const title = level === "off" ? "Vault protection: off" : `Vault protection: ${level}, ${unlocked ? "unlocked" : "locked"}`;
  return (
    <Row
      title={title}
      line="Optional master password / PIN. Configure from the shield in the title bar."
      testId="settings-vault-protection"
      control={
        <Button
          size="sm"
          disabled={!unlocked || level === "off"}
          data-testid="settings-lock-now"
          onClick={() => {
            vault.lock();
            toast("Vault locked");
          }}
        >
          Lock now
        </Button>
      }
    />
  );
}

function PrivacyTab() {
  return (
    <div className="k-settings-section" data-testid="settings-privacy">
      <UpdatesRow />
      <VaultProtectionRow />
      <Row
        title="Paranoid mode"
        line="Encrypt label, host, username and notes under the vault key. The cloud and web inventory only see placeholders; search stays on-device."
        control={<Switch checked={false} disabled onCheckedChange={() => undefined} label="Paranoid mode" testId="settings-paranoid" />}
      />
      <p className="k-muted k-small">
        The AI assistant works through your signed-in account and is opened from the activity rail; no API key is stored on this device.
      </p>
      <div className="k-setting-title">Trusted host keys</div>
      <TrustedHostKeys />
      <div className="k-setting-title">Extensions</div>
      <PluginsCatalogueSection />
    </div>
  );
}

export type SettingsTab = "appearance" | "terminal" | "alerts" | "privacy";

export function SettingsDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const [tab, setTab] = useState<SettingsTab>("appearance");
  const loadState = useLoadState(useSettingsStore);
  useEffect(() => {
    if (!open) return;
    setTab("appearance");
    void ensureDeviceName();
  }, [open]);
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent title="Settings" width="lg" testId="settings-dialog">
        {loadState === "failed" ? (
          <p className="k-banner k-tone-warning" role="alert" data-testid="settings-load-failed">
            The saved settings could not be read; changes made now are not saved, and the file is left as it is.
          </p>
        ) : null}
        <Tabs.Root value={tab} onValueChange={(v) => setTab(v as SettingsTab)} className="k-settings-tabs">
          <Tabs.List className="k-tab-list" aria-label="Settings sections">
            <Tabs.Trigger value="appearance" className="k-tab-trigger" data-testid="settings-tab-appearance">
              Appearance
            </Tabs.Trigger>
            <Tabs.Trigger value="terminal" className="k-tab-trigger" data-testid="settings-tab-terminal">
              Terminal
            </Tabs.Trigger>
            <Tabs.Trigger value="alerts" className="k-tab-trigger" data-testid="settings-tab-alerts">
              Alerts
            </Tabs.Trigger>
            <Tabs.Trigger value="privacy" className="k-tab-trigger" data-testid="settings-tab-privacy">
              Privacy
            </Tabs.Trigger>
          </Tabs.List>
          <Tabs.Content value="appearance">
            <AppearanceTab />
          </Tabs.Content>
          <Tabs.Content value="terminal">
            <TerminalTab />
          </Tabs.Content>
          <Tabs.Content value="alerts">
            <AlertsTab />
          </Tabs.Content>
          <Tabs.Content value="privacy">
            <PrivacyTab />
          </Tabs.Content>
        </Tabs.Root>
      </DialogContent>
    </Dialog>
  );
}
