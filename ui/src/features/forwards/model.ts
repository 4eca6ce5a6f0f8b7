// The forwards panel's logic apart from its looks: labels, the form's reading into a request,
// the saved specs of a profile, and how a tunnel row reads.

import type { Tone } from "@/components/ui/tone";
import type { ForwardKind, ForwardRequest, ForwardTunnel } from "@/types/ipc";
import type { PortForwardSpec } from "@/features/inventory/types";

/** The dash in these labels is U+2212 MINUS SIGN. */
export const KIND_LABELS: Record<ForwardKind, string> = {
  local: "Local (\u2212L)",
  remote: "Remote (\u2212R)",
  dynamic: "Dynamic SOCKS (\u2212D)",
};

export const KINDS: ForwardKind[] = ["local", "remote", "dynamic"];

export const DEFAULT_BIND_HOST = "127.0.0.1";

export interface ForwardForm {
  kind: ForwardKind;
  bindHost: string;
  bindPort: string;
  targetHost: string;
  targetPort: string;
  remember: boolean;
}

export const INITIAL_FORM: ForwardForm = {
  kind: "local",
  bindHost: DEFAULT_BIND_HOST,
  bindPort: "8080",
  targetHost: "127.0.0.1",
  targetPort: "80",
  remember: true,
};

/** Base-10 like parseInt: leading white space skipped, the leading digits count ("8080x" is 8080). */
export function parsePort(text: string): number | null {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? null : n;
}

export type FormReading = { ok: true; request: ForwardRequest } | { ok: false; error: string };

/** The request the form sends; a port above 65535 goes as it is and the core refuses it. */
export function readForm(form: ForwardForm): FormReading {
  const bindPort = parsePort(form.bindPort);
  if (bindPort === null || bindPort <= 0) return { ok: false, error: "Bind port must be a positive number" };
  const bindHost = form.bindHost.trim() || DEFAULT_BIND_HOST;
  if (form.kind === "dynamic") {
    return { ok: true, request: { kind: "dynamic", bindHost, bindPort, targetHost: null, targetPort: null } };
  }
  const targetPort = parsePort(form.targetPort);
  return {
    ok: true,
    request: {
      kind: form.kind,
      bindHost,
      bindPort,
      targetHost: form.targetHost.trim() || "127.0.0.1",
      targetPort: targetPort === null || targetPort === 0 ? null : targetPort,
    },
  };
}

/** The saved form of a request that was opened. */
export function specOf(request: ForwardRequest): PortForwardSpec {
  const spec: PortForwardSpec = { kind: request.kind, bindHost: request.bindHost ?? DEFAULT_BIND_HOST, bindPort: request.bindPort };
  if (request.kind !== "dynamic") {
    spec.targetHost = request.targetHost ?? "127.0.0.1";
    spec.targetPort = request.targetPort ?? 80;
  }
  spec.autoStart = true;
  return spec;
}

const bindHostOf = (s: { bindHost?: string | null }) => s.bindHost || DEFAULT_BIND_HOST;

/** The list with the forward added at the end, or null when one of the same kind, bind host and port is there. */
export function withSpec(list: PortForwardSpec[] | undefined, spec: PortForwardSpec): PortForwardSpec[] | null {
  const current = list ?? [];
  const same = current.some((s) => s.kind === spec.kind && s.bindPort === spec.bindPort && bindHostOf(s) === bindHostOf(spec));
  return same ? null : [...current, spec];
}

/** The list without the specs of that kind and bind port, whatever their bind host. */
export function withoutSpecs(list: PortForwardSpec[], tunnel: Pick<ForwardTunnel, "kind" | "bindPort">): PortForwardSpec[] {
  return list.filter((s) => !(s.kind === tunnel.kind && s.bindPort === tunnel.bindPort));
}

export interface TunnelRow {
  tone: Tone;
  title: string;
  target: string | null;
  detail: string;
  failed: boolean;
}

export function tunnelRow(t: ForwardTunnel): TunnelRow {
  const tone: Tone = t.status === "listening" ? "success" : t.status === "failed" ? "danger" : "warning";
  const hasTarget = !!t.targetHost && !!t.targetPort;
  let detail: string = t.status;
  if (!t.error && t.connections !== 0) detail += ` · ${t.connections} conn`;
  return {
    tone,
    title: `${KIND_LABELS[t.kind]} · ${t.bindHost}:${t.bindPort}`,
    target: hasTarget ? `→ ${t.targetHost}:${t.targetPort}` : null,
    detail: t.error ?? detail,
    failed: !!t.error,
  };
}

/** The saved spec as forward_open takes it. */
export function requestOf(spec: PortForwardSpec): ForwardRequest {
  return {
    kind: spec.kind,
    bindHost: spec.bindHost || DEFAULT_BIND_HOST,
    bindPort: spec.bindPort,
    targetHost: spec.targetHost ?? null,
    targetPort: spec.targetPort ?? null,
  };
}
