// The interface drives connecting: credentials from the vault, the jump
// chain, the core's refusals turned into questions, and the session's tab.
// Dropped sessions and their reconnect loop live in ./reconnect (below this
// flow: it is handed its connect attempt from here), host-key questions in
// ./hostKeys, what both flows know of a tab in ./sessionTabs.

import { toast } from "sonner";
import { errorMessage, hostKeyPrompt, isCoreError, localSession, ssh, terminal } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import * as registry from "@/features/terminal/registry";
import { adoptTerminal, openTerminal, reattachTerminal, startTerminal } from "@/features/terminal/actions";
import { preloadTerminal } from "@/features/terminal/preload";
import { LOCAL_PROFILE_ID, useSessionsStore } from "@/stores/sessions";
import { useSettingsStore } from "@/stores/settings";
import type { ConnectRequest, Credentials, JumpHop, SessionSnapshot } from "@/types/ipc";
import { liveServer, recordConnection } from "@/features/inventory/store";
import { recordAudit } from "@/features/sync/account";
import type { ServerProfile } from "@/features/inventory/types";
import { startAutoForwards } from "@/features/forwards/store";
import { startSampler } from "@/features/metrics/sampler";
import { credentialsFor, readStoredSecret } from "./credentials";
import { answerHostKey } from "./hostKeys";
import { forgetReconnectRecord, reconnectRecord, retryReconnect, setReconnectAttempt } from "./reconnect";
import { CancelledError, isAuthFailure, RESET, resumeFromSession, sessionsOf, type SessionResumeState } from "./sessionTabs";
import { askCredentials, setConnecting, setError, useConnectionStore } from "./store";

export const CYCLE_MESSAGE = "Jump host chain contains a cycle.";
export const MISSING_HOP_MESSAGE = "Jump host profile is missing from the inventory.";
export const TAB_CLOSED_MESSAGE = "The session tab was closed.";
/** A paranoid-mode placeholder must never be dialled; the vault has to reveal it first. */
export const SEALED_PROFILE_MESSAGE = "Unlock the vault to connect: this server's address is encrypted.";

export interface ConnectOptions {
  interactive?: boolean;
  fromReconnect?: boolean;
  resume?: SessionResumeState;
  signal?: AbortSignal;
}

// ---- helpers ------------------------------------------------------------------

/** The jump chain, outer-most hop first; fails before anything reaches the core. */
export function resolveJumpChain(profile: ServerProfile): ServerProfile[] {
  const seen = new Set([profile.id]);
  const hops: ServerProfile[] = [];
  let next = profile.jumpHost;
  while (next) {
    if (seen.has(next)) throw new Error(CYCLE_MESSAGE);
    seen.add(next);
    const hop = liveServer(next);
    if (!hop) throw new Error(MISSING_HOP_MESSAGE);
    hops.unshift(hop);
    next = hop.jumpHost;
  }
  return hops;
}

/** Stored credentials of a profile, else (interactive) the user's answer. */
export async function resolveCredentials(profile: ServerProfile, interactive: boolean): Promise<Credentials | null> {
  const stored = await credentialsFor(profile.authMethod, await readStoredSecret(profile, interactive));
  if (stored || !interactive) return stored;
  const answer = await askCredentials(profile, "missing");
  return answer ? credentialsFor(answer.authMethod, answer.secret) : null;
}

/** A paranoid-mode placeholder (sealed metadata, the redacted address) is not a real server. */
const isRedacted = (p: ServerProfile) => !!p.metadataCiphertext && p.host === "0.0.0.0";

/** The record as the inventory holds it now (the vault gate may have revealed it meanwhile). */
function fresh(p: ServerProfile): ServerProfile {
  const now = liveServer(p.id) ?? p;
  if (isRedacted(now)) throw new Error(SEALED_PROFILE_MESSAGE);
  return now;
}

// ---- connecting ---------------------------------------------------------------

export async function connectToServer(profile: ServerProfile, options: ConnectOptions = {}): Promise<string | null> {
  const interactive = options.interactive ?? true;
  let fromReconnect = options.fromReconnect ?? false;
  let resume = options.resume;

  // A kept tab of this profile is picked up rather than opening a second one.
  if (!fromReconnect) {
    const parked = sessionsOf(profile.id)[0];
    if (parked && parked.connectionState !== "live") {
      useSessionsStore.getState().activate(parked.id);
      if (parked.connectionState === "reconnecting") {
        retryReconnect(parked.id);
        return parked.id;
      }
      fromReconnect = true;
      resume ??= reconnectRecord(parked.id) ?? resumeFromSession(parked, profile);
    }
  }

  const held = !fromReconnect;
  if (held) {
    const live = sessionsOf(profile.id).some((e) => e.connectionState === "live");
    if (!live && useConnectionStore.getState().connecting.includes(profile.id)) return null;
    setConnecting(profile.id, true);
    setError(profile.id, "");
  }
  try {
    return await attemptConnect(profile, interactive, resume, options.signal);
  } catch (err) {
    if (!(err instanceof CancelledError)) setError(profile.id, errorMessage(err));
    throw err;
  } finally {
    if (held) setConnecting(profile.id, false);
  }
}

async function attemptConnect(
  profile: ServerProfile,
  interactive: boolean,
  resume: SessionResumeState | undefined,
  signal: AbortSignal | undefined,
): Promise<string | null> {
  // What the session's terminal pane needs loads while the handshake runs.
  preloadTerminal();
  const target = { profile, credentials: await resolveCredentials(profile, interactive) };
  if (!target.credentials) return null;
  const hops: { profile: ServerProfile; credentials: Credentials }[] = [];
  for (const hop of resolveJumpChain(profile)) {
    const credentials = await resolveCredentials(hop, interactive);
    if (!credentials) throw new Error(`No credentials for jump host ${hop.label}.`);
    hops.push({ profile: hop, credentials });
  }

  // Built only now, from the records as they are after any vault unlock: a
  // profile read while the vault was locked may be a redacted placeholder.
  const build = (accept: string[]): ConnectRequest => {
    const t = fresh(target.profile);
    const jumps: JumpHop[] = hops.map((h) => {
      const p = fresh(h.profile);
      return { host: p.host, port: p.port, username: p.username, credentials: h.credentials };
    });
    return {
      host: t.host,
      port: t.port,
      username: t.username,
      credentials: target.credentials as Credentials,
      jumps,
      acceptFingerprints: [...accept],
      profileId: t.id,
      connectTimeoutSeconds: t.options?.connect_timeout_seconds ?? null,
      keepaliveSeconds: t.options?.keepalive_seconds ?? null,
      resumeSessionId: resume?.droppedSessionId ?? null,
    };
  };

  const accept: string[] = [];
  let hostKeyBudget = 1 + hops.length;
  let credentialBudget = interactive ? 1 : 0;

  for (;;) {
    if (signal?.aborted) return null;
    let snapshot: SessionSnapshot;
    try {
      snapshot = await ssh.connect(build(accept));
    } catch (err) {
      const isHostKeyQuestion = !!hostKeyPrompt(err);
      if (isHostKeyQuestion && interactive && hostKeyBudget > 0) {
        hostKeyBudget -= 1;
        if (!(await answerHostKey(err, accept))) return null;
        continue;
      }
      if (!isHostKeyQuestion && isAuthFailure(err) && credentialBudget > 0) {
        credentialBudget -= 1;
        // Ask the leg of the chain that refused, not always the target.
        const who = await refusedBy(err, target, hops, accept);
        const answer = await askCredentials(fresh(who.profile), "rejected");
        if (!answer) return null;
        const credentials = await credentialsFor(answer.authMethod, answer.secret);
        if (!credentials) throw err;
        who.credentials = credentials;
        continue;
      }
      throw err;
    }
    if (signal?.aborted) {
      ssh.disconnect(snapshot.id).catch(() => {});
      return null;
    }
    try {
      await adopt(profile, snapshot, resume);
    } catch (err) {
      ssh.disconnect(snapshot.id).catch(() => {});
      throw err;
    }
    if (resume) forgetReconnectRecord(resume.droppedSessionId);
    useConnectionStore.getState().clearError(profile.id);
    return snapshot.id;
  }
}

type Leg = { profile: ServerProfile; credentials: Credentials | null };

/**
 * Which leg of the chain refused the sign-in. The core's auth error names
 * only the refused user; when exactly one leg signs in as that user, it is
 * that one. When several do (the same user on the bastion and the target is
 * common), each candidate hop is tried on its own through the hops before
 * it: the first that refuses is the one to ask; when all of them let us in,
 * the target refused.
 */
async function refusedBy<T extends Leg>(err: unknown, target: T, hops: T[], accept: string[]): Promise<T> {
  if (hops.length === 0) return target;
  const data = isCoreError(err) ? (err.data as { user?: unknown } | null) : null;
  const user = typeof data?.user === "string" ? data.user : null;
  const legs = [...hops, target];
  const candidates = user === null ? legs : legs.filter((l) => l.profile.username === user);
  if (candidates.length === 1) return candidates[0];
  for (const [i, hop] of hops.entries()) {
    if (!candidates.includes(hop) || !hop.credentials) continue;
    const refused = await hopRefuses(hop, hops.slice(0, i), accept);
    if (refused === null) return target;
    if (refused) return hop;
  }
  return target;
}

/** Signs in to one hop alone: true when it refuses, false when it lets us in, null when unclear. */
async function hopRefuses(hop: Leg, before: Leg[], accept: string[]): Promise<boolean | null> {
  const p = fresh(hop.profile);
  const request: ConnectRequest = {
    host: p.host,
    port: p.port,
    username: p.username,
    credentials: hop.credentials as Credentials,
    jumps: before.map((h) => {
      const q = fresh(h.profile);
      return { host: q.host, port: q.port, username: q.username, credentials: h.credentials as Credentials };
    }),
    acceptFingerprints: [...accept],
    profileId: null,
    connectTimeoutSeconds: p.options?.connect_timeout_seconds ?? null,
    keepaliveSeconds: null,
    resumeSessionId: null,
  };
  try {
    const probe = await ssh.connect(request);
    ssh.disconnect(probe.id).catch(() => {});
    return false;
  } catch (err) {
    return !hostKeyPrompt(err) && isAuthFailure(err) ? true : null;
  }
}

// ---- adopting a connection ------------------------------------------------------

async function adopt(profile: ServerProfile, snapshot: SessionSnapshot, resume: SessionResumeState | undefined) {
  if (!resume) return finalise(profile, snapshot);
  if (!useSessionsStore.getState().sessions[resume.droppedSessionId]) throw new CancelledError(TAB_CLOSED_MESSAGE);
  resumeSession(profile, snapshot, resume);
}

async function finalise(profile: ServerProfile, snapshot: SessionSnapshot): Promise<void> {
  // Window benches time the phases of a connect from these marks.
  performance.mark?.("kavrin:connected");
  // The first shell is asked for together with the listing, so that its login runs on the server
  // while the tab is built rather than after it.
  const first = startTerminal(snapshot.id, shellOptions(profile));
  first.catch(() => {});
  let listed: SessionSnapshot | undefined;
  try {
    listed = (await ssh.sessions()).find((s) => s.id === snapshot.id);
  } catch {
    listed = undefined;
  }
  if (!listed) {
    void first.then((id) => discardTerminal(snapshot.id, id), () => {});
    return;
  }
  // The tab comes with its shell, so the workspace is built once (in one render), not first with an
  // empty terminal pane; a shell slow to answer does not hold the tab back for long.
  const shell = await within(first, SHELL_WAIT_MS);
  useSessionsStore.getState().add(listed, profile.label);
  useSettingsStore.getState().set("sidebarCollapsed", true);
  recordConnection(profile.id);
  // Not awaited: the vault lookup for its sudo password must not hold back the shells.
  void startSampler(listed.id, profile);
  recordAudit("connect", profile);
  const tabs = [{ title: "Shell 1" }];
  if (shell) adoptTerminal(listed.id, shell, tabs[0].title);
  else void openShells(profile, listed.id, tabs, 0, first);
  void startAutoForwards(profile, listed.id);
}

const SHELL_WAIT_MS = 1000;

/** The promise's value, or null when it fails or takes longer than `ms`. */
function within<T>(p: Promise<T>, ms: number): Promise<T | null> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    const done = (v: T | null) => {
      clearTimeout(timer);
      resolve(v);
    };
    p.then(done, () => done(null));
  });
}

/** A shell started for a session that did not make it into the window. */
function discardTerminal(sessionId: string, terminalId: string): void {
  registry.dispose(terminalId);
  terminal.close(sessionId, terminalId).catch(() => {});
}

function shellOptions(profile: ServerProfile) {
  const o = profile.options ?? {};
  const environment = Object.entries(o.environment ?? {}).filter((p): p is [string, string] => typeof p[1] === "string");
  const startupCommands = Array.isArray(o.startup_commands) ? o.startup_commands.filter((c) => typeof c === "string") : [];
  return { startupCommands, environment };
}

const shellFailed = (err: unknown) => toast.error("Could not open a shell", { description: errorMessage(err) });

/**
 * Opens the tabs one after the other and makes the one at `activeIndex` (clamped) active. `first`,
 * when given, is the first tab's shell, already asked for.
 */
async function openShells(
  profile: ServerProfile,
  sessionId: string,
  tabs: { title: string }[],
  activeIndex: number,
  first?: Promise<string>,
): Promise<void> {
  const opened: string[] = [];
  try {
    for (const [i, t] of tabs.entries()) {
      const id = i === 0 && first ? await first : await startTerminal(sessionId, shellOptions(profile));
      adoptTerminal(sessionId, id, t.title);
      opened.push(id);
    }
  } catch (err) {
    shellFailed(err);
  }
  const active = opened[Math.min(Math.max(activeIndex, 0), opened.length - 1)];
  if (active) useSessionsStore.getState().activateTerminal(sessionId, active);
}

/** After a reconnect every kept tab gets a new shell under its old output. */
async function reattachShells(profile: ServerProfile, sessionId: string, resume: SessionResumeState): Promise<void> {
  const entry = useSessionsStore.getState().sessions[sessionId];
  if (!entry) return;
  if (entry.terminals.length === 0) return openShells(profile, sessionId, resume.terminals, resume.activeIndex);
  for (const t of entry.terminals) {
    try {
      await reattachTerminal(sessionId, t.id, shellOptions(profile));
    } catch (err) {
      registry.writeText(t.id, `\r\n\x1b[32m— reconnected —${RESET}\r\n`);
      shellFailed(err);
    }
  }
}

function resumeSession(profile: ServerProfile, snapshot: SessionSnapshot, resume: SessionResumeState): void {
  const oldId = resume.droppedSessionId;
  // The re-key carries the tab's samples to the new id before the new sampler sends any.
  useSessionsStore.getState().rekey(oldId, snapshot);
  recordConnection(profile.id);
  void startSampler(snapshot.id, profile);
  void reattachShells(profile, snapshot.id, resume);
  recordAudit("connect", profile);
  void startAutoForwards(profile, snapshot.id);
  void queryClient.invalidateQueries({ queryKey: ["sftp", snapshot.id] });
}

/** Shows the session on this computer, opening it when there is none. */
export async function openLocalSession(): Promise<string> {
  const st = useSessionsStore.getState();
  const existing = st.order.find((id) => st.sessions[id]?.snapshot.profileId === LOCAL_PROFILE_ID);
  if (existing) {
    st.activate(existing);
    return existing;
  }
  const snap = await localSession.open();
  useSessionsStore.getState().add(snap, "This computer");
  useSettingsStore.getState().set("sidebarCollapsed", true);
  await openTerminal(snap.id);
  return snap.id;
}

// The reconnect loop sits below this flow; each of its attempts is this connect.
setReconnectAttempt((profile, options) => connectToServer(profile, options));
