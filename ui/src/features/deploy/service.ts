// The deploy feature's calls to the core; its views reach the core only through these.

import { deploy, files, local, nginx, sftp, systemd } from "@/lib/ipc";
import type { NginxSiteRequest, SystemdScope, UnitTemplate } from "@/types/ipc";

export const deployCalls = {
  compare: files.compare,
  diff: deploy.diff,
  previewLocal: deploy.previewLocal,
  start: deploy.start,
  releases: deploy.releases,
  rollback: deploy.rollback,
  restartUnit: (sessionId: string, unit: string, scope: SystemdScope, sudoPassword: string | null) =>
    systemd.action(sessionId, unit, "restart", scope, sudoPassword),
  listRemote: sftp.list,
  remoteHome: sftp.home,
  createRemoteDirectory: sftp.createDirectory,
  listLocal: local.list,
  readLocalText: local.readText,
  writeLocalText: local.writeText,
  listUnits: (sessionId: string, scope: SystemdScope, sudoPassword: string | null) => systemd.list(sessionId, null, scope, sudoPassword),
  createUnit: (sessionId: string, template: UnitTemplate, sudoPassword: string | null) => systemd.createUnit(sessionId, template, sudoPassword),
  createSite: (sessionId: string, request: NginxSiteRequest, sudoPassword: string | null) => nginx.createSite(sessionId, request, sudoPassword),
};
