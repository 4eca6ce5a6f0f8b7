// The Systemd tab: the server's units with their journals, actions and unit files, a search through
// unit files, daemon-reload, and new units.

import { useEffect, useRef, useState } from "react";
import { FileText, Pencil, Plus, RefreshCw } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Badge, EmptyState, Input, Spinner, Tooltip } from "@/components/ui/controls";
import type { Tone } from "@/components/ui/tone";
import { errorMessage } from "@/lib/ipc";
import { RemoteFolderPicker } from "@/features/deploy/RemoteFolderPicker";
import { useSessionsStore } from "@/stores/sessions";
import type { SystemdAction, SystemdUnit } from "@/types/ipc";
import { useFollowedLog } from "../logs/follow";
import { LogDialog } from "../logs/LogDialog";
import { journalWithRestart } from "../logs/logs";
import { PinButton } from "../PinButton";
import { sortPinnedFirst, toggleListPin, useListPins } from "../pins";
import { RunControls } from "../RunControls";
import { runWithSudo, useTabAction } from "../tabAction";
import { CreateUnitDialog } from "./CreateUnitDialog";
import { LoadingUnitDialog, UnitEditorDialog, type OpenEditor } from "./UnitEditorDialog";
import {
  emptyUnitForm,
  execStartPickerStart,
  parentFolder,
  refreshUnits,
  SEARCH_DEBOUNCE_MS,
  SEARCH_MIN_CHARS,
  systemd,
  unitEnableControl,
  unitJournal,
  unitRows,
  unitTemplate,
  useUnitFileSearch,
  useUnits,
  type UnitForm,
} from "./units";
import "../tabs.css";

const stateTone = (state: string): Tone => (state === "active" ? "success" : state === "failed" ? "danger" : "neutral");

/** The needle, followed 350 ms after its last change while it has two characters or more; cleared at once otherwise. */
function useSearchText(needle: string): string {
  const [search, setSearch] = useState("");
  useEffect(() => {
    if (needle.length < SEARCH_MIN_CHARS) {
      setSearch("");
      return;
    }
    const timer = setTimeout(() => setSearch(needle), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [needle]);
  return search;
}

export function SystemdTab({ sessionId }: { sessionId: string }) {
  const units = useUnits(sessionId);
  const profileId = useSessionsStore((s) => s.sessions[sessionId]?.snapshot.profileId ?? sessionId);
  const pins = useListPins(profileId, "systemd");
  const { busy, run } = useTabAction(sessionId);
  const [filter, setFilter] = useState("");
  const needle = filter.trim();
  const search = useSearchText(needle);
  const files = useUnitFileSearch(sessionId, search);
  const journal = useFollowedLog((unit) => unitJournal(sessionId, unit));
  const [editor, setEditor] = useState<OpenEditor | null>(null);
  const [loadingUnit, setLoadingUnit] = useState<string | null>(null);
  const [loadingShown, setLoadingShown] = useState(false);
  const [createOpen, setCreateOpen] = useState(false);
  const [form, setForm] = useState<UnitForm>(emptyUnitForm);
  // Each opening mounts its picker afresh, so it starts at the path the form holds then.
  const [execPicker, setExecPicker] = useState({ open: false, mount: 0 });
  const [dirPicker, setDirPicker] = useState({ open: false, mount: 0 });
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const refresh = () => refreshUnits(sessionId);
  const rows = sortPinnedFirst(unitRows(units.data ?? [], needle, search, search === needle ? files.data : undefined), pins, (u) => u.name);
  const searching = search !== "" && search === needle && files.isFetching;

  const act = (unit: SystemdUnit, action: SystemdAction) =>
    run(async (sudo) => {
      await systemd.action(sessionId, unit.name, action, "system", sudo);
      refresh();
    });
  const restart = (unit: SystemdUnit) =>
    run(async (sudo) => {
      // The journal around the restart: the old lines, a divider, then only what came after.
      const before = await unitJournal(sessionId, unit.name, sudo).catch(() => "");
      await systemd.action(sessionId, unit.name, "restart", "system", sudo);
      refresh();
      const after = await unitJournal(sessionId, unit.name, sudo).catch(() => null);
      if (!mounted.current) return;
      const title = `Journal — ${unit.name}`;
      if (after !== null) journal.open({ key: unit.name, title, text: journalWithRestart(before, after) });
      else if (before !== "") journal.open({ key: unit.name, title, text: journalWithRestart(before, before) });
    });
  const openJournal = async (unit: SystemdUnit) => {
    const text = await runWithSudo(sessionId, (sudo) => unitJournal(sessionId, unit.name, sudo));
    if (text !== undefined && mounted.current) journal.open({ key: unit.name, title: `Journal — ${unit.name}`, text });
  };
  const edit = async (unit: SystemdUnit) => {
    setLoadingUnit(unit.name);
    setLoadingShown(true);
    // Closing the loading dialog does not cancel the read: the editor still opens when it answers.
    const file = await runWithSudo(sessionId, (sudo) => systemd.unitFile(sessionId, unit.name, "system", sudo));
    if (!mounted.current) return;
    setLoadingUnit((cur) => (cur === unit.name ? null : cur));
    setLoadingShown(false);
    if (file) setEditor({ unit: unit.name, path: file.path, contents: file.contents, invalidUtf8: file.invalidUtf8 });
  };
  const save = (text: string) => {
    const open = editor;
    if (!open) return;
    void run(async (sudo) => {
      await systemd.writeUnit(sessionId, open.path, text, "system", true, sudo);
      toast.success("Saved and daemon-reload");
      setEditor(null);
      refresh();
    });
  };
  const daemonReload = () =>
    run(async (sudo) => {
      await systemd.daemonReload(sessionId, "system", sudo);
      toast.success("daemon-reload done");
      refresh();
    });
  const create = () =>
    run(async (sudo) => {
      const name = await systemd.createUnit(sessionId, unitTemplate(form), sudo);
      toast.success(`Enabled ${name}`);
      setCreateOpen(false);
      refresh();
    });
  const setCreate = (open: boolean) => {
    setCreateOpen(open);
    if (!open) {
      setExecPicker((p) => ({ ...p, open: false }));
      setDirPicker((p) => ({ ...p, open: false }));
    }
  };

  return (
    <div className="k-svc" data-testid="systemd-tab">
      <div className="k-svc-header">
        <Input className="k-svc-filter" value={filter} placeholder="Filter by unit name…" aria-label="Filter units" data-testid="systemd-filter" onChange={(e) => setFilter(e.target.value)} />
        <div className="k-svc-actions">
          <Button variant="ghost" size="sm" disabled={busy} onClick={() => void daemonReload()} data-testid="systemd-reload">Reload</Button>
          <Button variant="ghost" size="icon-sm" aria-label="Refresh" title="Refresh" onClick={refresh}>
            <RefreshCw size={14} />
          </Button>
          <Button size="sm" onClick={() => setCreate(true)} data-testid="systemd-new-unit">
            <Plus size={14} /> New unit
          </Button>
        </div>
      </div>
      {units.isPending ? (
        <div className="k-svc-center"><Spinner size={20} /></div>
      ) : units.isError && !units.data ? (
        <EmptyState title="Units unavailable" description={errorMessage(units.error)} />
      ) : (
        <ul className="k-svc-list" data-testid="systemd-units">
          {searching ? <li className="k-svc-row k-svc-sub" data-testid="systemd-searching">Searching unit files…</li> : null}
          {rows.map((u) => {
            const enable = unitEnableControl(u.unitFileState);
            const enableButton = (
              <Button variant="ghost" size="sm" disabled={busy || enable.disabled} onClick={() => void act(u, enable.action)} data-testid="unit-enable">
                {enable.label}
              </Button>
            );
            const active = u.activeState === "active";
            return (
              <li key={u.name} className="k-svc-row" data-testid="systemd-unit" data-unit={u.name}>
                <div className="k-svc-row-main">
                  <div className="k-svc-row-title">
                    <span className="k-svc-name k-svc-mono">{u.name}</span>
                    <Badge tone={stateTone(u.activeState)}>{u.activeState}</Badge>
                  </div>
                  <div className="k-svc-sub">{u.description}</div>
                </div>
                <div className="k-svc-row-actions">
                  <PinButton pinned={pins.includes(u.name)} label={u.name} onClick={() => toggleListPin(profileId, "systemd", u.name)} />
                  <Button variant="ghost" size="icon-sm" aria-label="Journal" title="Journal" onClick={() => void openJournal(u)}>
                    <FileText size={14} />
                  </Button>
                  <Button variant="ghost" size="icon-sm" aria-label="Edit unit" title="Edit unit" onClick={() => void edit(u)}>
                    {loadingUnit === u.name ? <Spinner size={13} /> : <Pencil size={14} />}
                  </Button>
                  {enable.tooltip ? (
                    <Tooltip content={enable.tooltip}>
                      {/* A disabled button gets no pointer events: the span carries the tooltip. */}
                      <span title={enable.tooltip}>{enableButton}</span>
                    </Tooltip>
                  ) : (
                    enableButton
                  )}
                  <RunControls running={active} disabled={busy} onStart={() => void act(u, "start")} onStop={() => void act(u, "stop")} onRestart={() => void restart(u)} />
                </div>
              </li>
            );
          })}
        </ul>
      )}
      <LogDialog log={journal.log} onClose={journal.close} testId="systemd-journal" />
      {loadingShown && loadingUnit ? <LoadingUnitDialog onClose={() => setLoadingShown(false)} /> : null}
      {editor ? <UnitEditorDialog key={`${editor.unit}:${editor.path}`} editor={editor} busy={busy} onSave={save} onClose={() => setEditor(null)} /> : null}
      <CreateUnitDialog
        open={createOpen}
        onOpenChange={setCreate}
        form={form}
        onFormChange={setForm}
        busy={busy}
        onCreate={() => void create()}
        onBrowseExec={() => setExecPicker((p) => ({ open: true, mount: p.mount + 1 }))}
        onBrowseDir={() => setDirPicker((p) => ({ open: true, mount: p.mount + 1 }))}
      />
      <RemoteFolderPicker
        key={`exec-${execPicker.mount}`}
        sessionId={sessionId}
        mode="file"
        title="ExecStart"
        description="Pick the binary or script systemd should launch. Arguments can be typed after the path."
        initialPath={execStartPickerStart(form)}
        open={execPicker.open}
        onOpenChange={(open) => setExecPicker((p) => ({ ...p, open }))}
        onSelect={(path) => setForm((f) => ({ ...f, execStart: path, workingDirectory: f.workingDirectory.trim() ? f.workingDirectory : parentFolder(path) }))}
      />
      <RemoteFolderPicker
        key={`dir-${dirPicker.mount}`}
        sessionId={sessionId}
        title="Working directory"
        description="Directory systemd sets as the service working directory."
        initialPath={form.workingDirectory.trim() || "/"}
        open={dirPicker.open}
        onOpenChange={(open) => setDirPicker((p) => ({ ...p, open }))}
        onSelect={(path) => setForm((f) => ({ ...f, workingDirectory: path }))}
      />
    </div>
  );
}
