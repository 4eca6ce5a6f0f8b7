// Typed input on its way to the core: Base64 of the bytes, fanned out to other sessions while
// broadcast is on.

import { fromBase64, toBase64 } from "@/lib/base64";
import { terminal } from "@/lib/ipc";
import { useSessionsStore } from "@/stores/sessions";

/** The terminals a keystroke typed into (sessionId, terminalId) goes to, in order, each once. */
export function broadcastTargets(sessionId: string, terminalId: string): { sessionId: string; terminalId: string }[] {
  const s = useSessionsStore.getState();
  const source = { sessionId, terminalId };
  if (!s.broadcastEnabled) return [source];
  const targets = s.broadcastTargets.length ? s.broadcastTargets : s.order.filter((id) => !!s.sessions[id]);
  const out: { sessionId: string; terminalId: string }[] = [];
  const seen = new Set<string>();
  for (const id of targets) {
    const e = s.sessions[id];
    const active = e?.activeTerminalId;
    if (!e || !active || e.connectionState !== "live" || seen.has(active)) continue;
    if (e.terminals.find((tab) => tab.id === active)?.exited) continue;
    seen.add(active);
    out.push({ sessionId: id, terminalId: active });
  }
  // The terminal being typed into always gets its input.
  if (!seen.has(terminalId)) out.push(source);
  return out;
}

// Each write is a command of its own, and the core runs commands side by side, so two keystrokes
// in flight at once could reach the shell swapped. A terminal has one write in flight at a time;
// what is typed meanwhile goes next, as one write.
// Module-level as in-flight bookkeeping: an entry lives only while its terminal has a write out.
const outgoing = new Map<string, { sessionId: string; queued: Uint8Array[] }>();

function send(sessionId: string, terminalId: string, base64: string): void {
  const line = outgoing.get(terminalId);
  if (line) {
    line.queued.push(fromBase64(base64));
    return;
  }
  outgoing.set(terminalId, { sessionId, queued: [] });
  const next = () => {
    const l = outgoing.get(terminalId);
    if (!l || l.queued.length === 0) {
      outgoing.delete(terminalId);
      return;
    }
    const bytes = joinBytes(l.queued.splice(0));
    terminal.write(l.sessionId, terminalId, toBase64(bytes)).then(next, next);
  };
  terminal.write(sessionId, terminalId, base64).then(next, next);
}

function joinBytes(chunks: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

/** Sends the Base64 input to the source terminal and, with broadcast on, to the targets; never awaited. */
export function writeBroadcast(sessionId: string, terminalId: string, base64: string): void {
  for (const t of broadcastTargets(sessionId, terminalId)) send(t.sessionId, t.terminalId, base64);
}

export const textToBase64Utf8 = (text: string) => toBase64(new TextEncoder().encode(text));

/** xterm's binary data: each character stands for one byte. */
export function binaryToBase64(text: string): string {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
  return toBase64(bytes);
}
