// The Docker tab: the server's containers with their logs and actions, prune, and Compose up and
// down for a project directory. Removing and pruning discard data, so both ask first.

import { useState } from "react";
import { FileText, RefreshCw, Trash2 } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Badge, EmptyState, Field, Input, Spinner } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { askConfirm } from "@/stores/prompts";
import type { DockerAction, DockerContainer } from "@/types/ipc";
import { useFollowedLog } from "../logs/follow";
import { LogDialog } from "../logs/LogDialog";
import { RunControls } from "../RunControls";
import { runWithSudo, useTabAction } from "../tabAction";
import { containerLogs, docker, outputOrDone, refreshContainers, useContainers } from "./docker";
import "../tabs.css";

export function DockerTab({ sessionId }: { sessionId: string }) {
  const containers = useContainers(sessionId);
  const { busy, run } = useTabAction(sessionId);
  const [directory, setDirectory] = useState("");
  const logs = useFollowedLog((id) => containerLogs(sessionId, id));

  if (containers.isPending) return <div className="k-svc-center"><Spinner size={20} /></div>;
  if (containers.isError) return <EmptyState title="Docker unavailable" description={errorMessage(containers.error)} />;
  const list = containers.data;
  const refresh = () => refreshContainers(sessionId);

  const act = (c: DockerContainer, action: DockerAction) =>
    run(async (sudo) => {
      await docker.action(sessionId, c.id, action, sudo);
      refresh();
    });
  const remove = async (c: DockerContainer) => {
    // rm -f stops a running container and discards its writable layer: nothing brings it back.
    const ok = await askConfirm({
      title: `Remove the container ${c.name}?`,
      description: `docker rm -f stops it if it runs and deletes it with its writable layer: files written inside ${c.name} are lost. Its image and named volumes stay.`,
      confirmLabel: "Remove container",
      destructive: true,
    });
    if (ok) await act(c, "remove");
  };
  const prune = async () => {
    const ok = await askConfirm({
      title: "Prune Docker on this server?",
      description: "docker system prune -f removes every stopped container, unused networks, dangling images and the build cache.",
      confirmLabel: "Prune",
      destructive: true,
    });
    if (!ok) return;
    await run(async (sudo) => {
      const out = await docker.prune(sessionId, sudo);
      toast.success("Pruned", { description: outputOrDone(out) });
      refresh();
    });
  };
  const compose = (up: boolean) =>
    run(async (sudo) => {
      const dir = directory.trim();
      const out = up ? await docker.composeUp(sessionId, dir, sudo) : await docker.composeDown(sessionId, dir, sudo);
      toast.success(up ? "Compose up" : "Compose down", { description: outputOrDone(out) });
      refresh();
    });
  const openLogs = async (c: DockerContainer) => {
    const text = await runWithSudo(sessionId, () => containerLogs(sessionId, c.id));
    if (text !== undefined) logs.open({ key: c.id, title: `Logs — ${c.name}`, text });
  };

  return (
    <div className="k-svc" data-testid="docker-tab">
      <div className="k-svc-header">
        <span className="k-svc-count" data-testid="docker-count">{list.length} containers</span>
        <div className="k-svc-actions">
          <Button variant="ghost" size="sm" disabled={busy} onClick={() => void prune()} data-testid="docker-prune">Prune</Button>
          <Button variant="ghost" size="icon-sm" aria-label="Refresh" title="Refresh" onClick={refresh}>
            <RefreshCw size={14} />
          </Button>
        </div>
      </div>
      {list.length === 0 ? (
        <EmptyState title="No containers" description="Nothing listed by docker ps -a." />
      ) : (
        <ul className="k-svc-list" data-testid="docker-containers">
          {list.map((c) => {
            const running = c.state === "running";
            return (
              <li key={c.id} className="k-svc-row" data-testid="docker-container" data-name={c.name}>
                <div className="k-svc-row-main">
                  <div className="k-svc-row-title">
                    <span className="k-svc-name">{c.name}</span>
                    <Badge tone={running ? "success" : "neutral"}>{c.state}</Badge>
                  </div>
                  <div className="k-svc-mono k-svc-sub">{c.image}</div>
                  <div className="k-svc-sub">{c.status}</div>
                </div>
                <div className="k-svc-row-actions">
                  <Button variant="ghost" size="icon-sm" aria-label="Logs" title="Logs" onClick={() => void openLogs(c)}>
                    <FileText size={14} />
                  </Button>
                  <RunControls running={running} disabled={busy} onStart={() => void act(c, "start")} onStop={() => void act(c, "stop")} onRestart={() => void act(c, "restart")} />
                  <Button variant="ghost" size="icon-sm" aria-label="Remove" title="Remove" disabled={busy} onClick={() => void remove(c)}>
                    <Trash2 size={14} />
                  </Button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      <div className="k-svc-form-row">
        <Field label="Compose project directory" htmlFor="docker-compose-dir">
          <Input id="docker-compose-dir" className="k-svc-mono" value={directory} placeholder="/srv/app" spellCheck={false} onChange={(e) => setDirectory(e.target.value)} />
        </Field>
        <Button size="sm" variant="primary" disabled={busy || directory.trim() === ""} onClick={() => void compose(true)} data-testid="compose-up">Up</Button>
        <Button size="sm" disabled={busy || directory.trim() === ""} onClick={() => void compose(false)} data-testid="compose-down">Down</Button>
      </div>
      <LogDialog log={logs.log} onClose={logs.close} testId="docker-logs" />
    </div>
  );
}
