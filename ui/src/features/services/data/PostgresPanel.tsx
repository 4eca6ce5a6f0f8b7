// PostgreSQL: databases with owner and size, roles, creating and dropping both, backups, and a
// browser of a database's tables with a preview of their first rows.

import { useRef, useState } from "react";
import { Eye, Plus, RefreshCw, Trash2 } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Badge, EmptyState, Field, Input, Spinner, Tooltip } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { formatBytes } from "@/lib/format";
import { askConfirm } from "@/stores/prompts";
import type { PgTable, PgTablePreview } from "@/types/ipc";
import { useTabAction } from "../tabAction";
import { backupDestination, postgres, refetchPg, usePgDatabases, usePgRoles } from "./data";

export const PREVIEW_LIMIT = 50;

export function PostgresPanel({ sessionId }: { sessionId: string }) {
  const databases = usePgDatabases(sessionId);
  const roles = usePgRoles(sessionId);
  const { busy, run } = useTabAction(sessionId);
  const [dbOpen, setDbOpen] = useState(false);
  const [roleOpen, setRoleOpen] = useState(false);
  const [dbForm, setDbForm] = useState({ name: "", owner: "" });
  const [roleForm, setRoleForm] = useState({ name: "", password: "", canLogin: true, createdb: false });
  const [destination, setDestination] = useState("");
  const [browsed, setBrowsed] = useState<string | null>(null);
  const browsedRef = useRef<string | null>(null);
  const [tables, setTables] = useState<PgTable[] | null>(null);
  const [preview, setPreview] = useState<{ table: PgTable; data: PgTablePreview } | null>(null);

  if (databases.isPending) return <div className="k-svc-center"><Spinner size={20} /></div>;
  if (databases.isError) return <EmptyState title="PostgreSQL unavailable" description={errorMessage(databases.error)} />;
  const refetch = () => refetchPg(sessionId);
  const roleList = roles.data ?? [];

  const backup = (name: string) =>
    run(async (sudo) => {
      const to = backupDestination(destination, name);
      const out = await postgres.backup(sessionId, name, to, sudo);
      toast.success("Backup written", { description: out.trim() || to });
    });
  const dropDatabase = async (name: string) => {
    const ok = await askConfirm({
      title: `Drop the database ${name}?`,
      description: "Every table in it goes with it. Take a backup first if you are not certain.",
      confirmLabel: "Drop database",
      destructive: true,
    });
    if (!ok) return;
    await run(async (sudo) => {
      await postgres.dropDatabase(sessionId, name, sudo);
      refetch();
    });
  };
  const dropRole = async (name: string) => {
    const ok = await askConfirm({
      title: `Drop the role ${name}?`,
      description: "Anything owned by this role has to be reassigned before PostgreSQL will let it go.",
      confirmLabel: "Drop role",
      destructive: true,
    });
    if (!ok) return;
    await run(async (sudo) => {
      await postgres.dropRole(sessionId, name, sudo);
      refetch();
    });
  };
  const createDatabase = () =>
    run(async (sudo) => {
      await postgres.createDatabase(sessionId, { name: dbForm.name.trim(), owner: dbForm.owner.trim() || null }, sudo);
      setDbOpen(false);
      refetch();
    });
  const createRole = () =>
    run(async (sudo) => {
      const { name, password, canLogin, createdb } = roleForm;
      await postgres.createRole(sessionId, { name: name.trim(), password: password === "" ? null : password, canLogin, createdb }, sudo);
      setRoleOpen(false);
      refetch();
    });
  const browse = async (name: string) => {
    browsedRef.current = name;
    setBrowsed(name);
    setTables(null);
    setPreview(null);
    const list = await run((sudo) => postgres.tables(sessionId, name, sudo));
    // A listing that answers after its dialog closed is dropped; one that fails closes the dialog.
    if (browsedRef.current !== name) return;
    if (list) setTables(list);
    else closeBrowse();
  };
  const showPreview = (table: PgTable) =>
    run(async (sudo) => {
      const data = await postgres.preview(sessionId, browsed ?? "", table.schema, table.name, PREVIEW_LIMIT, sudo);
      // The window bench times the grid from here to its rows drawn.
      performance.mark?.(`kavrin:pg-preview:${table.schema}.${table.name}`);
      setPreview({ table, data });
    });
  const closeBrowse = () => {
    browsedRef.current = null;
    setBrowsed(null);
    setTables(null);
    setPreview(null);
  };

  return (
    <div className="k-svc" data-testid="postgres-panel">
      <div className="k-svc-header">
        <span className="k-svc-count">{databases.data.length} databases</span>
        <div className="k-svc-actions">
          <Button size="sm" onClick={() => setDbOpen(true)}><Plus size={14} /> DB</Button>
          <Button size="sm" variant="ghost" onClick={() => setRoleOpen(true)}>Role</Button>
          <Button variant="ghost" size="icon-sm" aria-label="Refresh" onClick={refetch}><RefreshCw size={14} /></Button>
        </div>
      </div>
      <ul className="k-svc-list">
        {databases.data.map((db) => (
          <li key={db.name} className="k-svc-row" data-testid="pg-database" data-db={db.name}>
            <div className="k-svc-row-main">
              <span className="k-svc-name">{db.name}</span>
              <span className="k-svc-sub">owner {db.owner} · {formatBytes(db.sizeBytes)}</span>
            </div>
            <div className="k-svc-row-actions">
              <Tooltip content="Browse tables">
                <Button variant="ghost" size="icon-sm" aria-label="Browse" disabled={busy} onClick={() => void browse(db.name)}><Eye size={14} /></Button>
              </Tooltip>
              <Button variant="ghost" size="sm" disabled={busy} onClick={() => void backup(db.name)}>Backup</Button>
              {db.name === "postgres" ? null : (
                <Button variant="ghost" size="icon-sm" aria-label="Drop" disabled={busy} onClick={() => void dropDatabase(db.name)}><Trash2 size={14} /></Button>
              )}
            </div>
          </li>
        ))}
      </ul>
      <Field label="Backup destination (optional)" htmlFor="pg-backup-dest">
        <Input id="pg-backup-dest" value={destination} placeholder="/tmp/dbname.dump" onChange={(e) => setDestination(e.target.value)} />
      </Field>
      <div className="k-svc-section">{roleList.length} roles</div>
      <ul className="k-svc-list">
        {roleList.map((r) => (
          <li key={r.name} className="k-svc-row" data-testid="pg-role" data-role={r.name}>
            <span className="k-svc-mono" style={{ flex: 1 }}>{r.name}</span>
            {r.canLogin ? <Badge tone="accent">login</Badge> : null}
            {r.isSuperuser ? <Badge tone="danger">super</Badge> : null}
            {r.name === "postgres" ? null : (
              <Button variant="ghost" size="icon-sm" aria-label="Drop role" disabled={busy} onClick={() => void dropRole(r.name)}><Trash2 size={14} /></Button>
            )}
          </li>
        ))}
      </ul>

      <Dialog open={dbOpen} onOpenChange={setDbOpen}>
        <DialogContent
          title="Create database"
          testId="pg-create-db"
          footer={
            <>
              <Button variant="ghost" onClick={() => setDbOpen(false)}>Cancel</Button>
              <Button variant="primary" disabled={busy || dbForm.name.trim() === ""} onClick={() => void createDatabase()}>Create</Button>
            </>
          }
        >
          <div className="k-svc-form">
            <Field label="Name" htmlFor="pg-db-name">
              <Input id="pg-db-name" value={dbForm.name} onChange={(e) => setDbForm({ ...dbForm, name: e.target.value })} />
            </Field>
            <Field label="Owner (optional)" htmlFor="pg-db-owner">
              <Input id="pg-db-owner" value={dbForm.owner} onChange={(e) => setDbForm({ ...dbForm, owner: e.target.value })} />
            </Field>
          </div>
        </DialogContent>
      </Dialog>

      <Dialog open={roleOpen} onOpenChange={setRoleOpen}>
        <DialogContent
          title="Create role"
          testId="pg-create-role"
          footer={
            <>
              <Button variant="ghost" onClick={() => setRoleOpen(false)}>Cancel</Button>
              <Button variant="primary" disabled={busy || roleForm.name.trim() === ""} onClick={() => void createRole()}>Create</Button>
            </>
          }
        >
          <div className="k-svc-form">
            <Field label="Name" htmlFor="pg-role-name">
              <Input id="pg-role-name" value={roleForm.name} onChange={(e) => setRoleForm({ ...roleForm, name: e.target.value })} />
            </Field>
            <Field label="Password" htmlFor="pg-role-password">
              <Input id="pg-role-password" type="password" value={roleForm.password} onChange={(e) => setRoleForm({ ...roleForm, password: e.target.value })} />
            </Field>
            <label className="k-check">
              <input type="checkbox" checked={roleForm.canLogin} onChange={(e) => setRoleForm({ ...roleForm, canLogin: e.target.checked })} /> Can login
            </label>
            <label className="k-check">
              <input type="checkbox" checked={roleForm.createdb} onChange={(e) => setRoleForm({ ...roleForm, createdb: e.target.checked })} /> CREATEDB
            </label>
          </div>
        </DialogContent>
      </Dialog>

      <Dialog open={browsed !== null} onOpenChange={(open) => (open ? undefined : closeBrowse())}>
        <DialogContent
          title={`Browse — ${browsed ?? ""}`}
          width="lg"
          testId="pg-browse"
          footer={<Button variant="ghost" onClick={closeBrowse}>Close</Button>}
        >
          {preview ? (
            <PreviewGrid preview={preview} onBack={() => setPreview(null)} />
          ) : tables === null ? (
            <div className="k-svc-center"><Spinner size={20} /></div>
          ) : tables.length === 0 ? (
            <EmptyState title="No tables" description="No user tables in this database." />
          ) : (
            <ul className="k-svc-list">
              {tables.map((t) => (
                <li key={`${t.schema}.${t.name}`} className="k-svc-row">
                  <Button variant="ghost" size="sm" className="k-svc-mono" disabled={busy} onClick={() => void showPreview(t)} data-testid="pg-table">
                    {t.schema}.{t.name}
                  </Button>
                  <Badge>{t.kind}</Badge>
                </li>
              ))}
            </ul>
          )}
        </DialogContent>
      </Dialog>
    </div>
  );
}

function PreviewGrid({ preview, onBack }: { preview: { table: PgTable; data: PgTablePreview }; onBack: () => void }) {
  const { table, data } = preview;
  return (
    <div className="k-svc-form" data-testid="pg-preview">
      <div className="k-svc-header">
        <span className="k-svc-mono k-svc-name">{table.schema}.{table.name}</span>
        <div className="k-svc-actions"><Button size="sm" variant="ghost" onClick={onBack}>Back to tables</Button></div>
      </div>
      <div className="k-pg-grid-wrap">
        <table className="k-pg-grid">
          <thead>
            <tr>{data.columns.map((c, i) => <th key={i}>{c}</th>)}</tr>
          </thead>
          <tbody>
            {data.rows.map((row, r) => (
              <tr key={r}>{row.map((cell, c) => <td key={c} title={cell}>{cell}</td>)}</tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
