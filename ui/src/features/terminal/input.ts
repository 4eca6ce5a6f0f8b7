// Typed input on its way to the core: Base64 of the bytes, fanned out to other sessions while
// broadcast is on.

import { toBase64 } from "@/lib/base64";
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

/** Sends the Base64 input to the source terminal and, with broadcast on, to the targets; never awaited. */
export function writeBroadcast(sessionId: string, terminalId: string, base64: string): void {
  for (const t of broadcastTargets(sessionId, terminalId)) terminal.write(t.sessionId, t.terminalId, base64).catch(() => {});
}

export const textToBase64Utf8 = (text: string) => toBase64(new TextEncoder().encode(text));

/** xterm's binary data: each character stands for one byte. */
export function binaryToBase64(text: string): string {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
  return toBase64(bytes);
}
