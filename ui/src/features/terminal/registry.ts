// One entry per open terminal, independent of whether its pane is shown, so
// output keeps flowing while a tab is hidden. Until the emulator lands the
// entry keeps the output in a bounded buffer.

import { fromBase64 } from "@/lib/base64";
import { useSettingsStore } from "@/stores/settings";

export interface TerminalSink {
  write(data: Uint8Array | string): void;
  dispose(): void;
}

const MAX_BUFFER_CHUNKS = 2000;

class BufferSink implements TerminalSink {
  chunks: (Uint8Array | string)[] = [];
  write(data: Uint8Array | string) {
    this.chunks.push(data);
    if (this.chunks.length > MAX_BUFFER_CHUNKS) this.chunks.splice(0, this.chunks.length - MAX_BUFFER_CHUNKS);
  }
  dispose() {
    this.chunks = [];
  }
  text(): string {
    const dec = new TextDecoder();
    return this.chunks.map((c) => (typeof c === "string" ? c : dec.decode(c))).join("");
  }
}

export interface RegistryEntry {
  sessionId: string;
  terminalId: string;
  sink: TerminalSink;
}

const entries = new Map<string, RegistryEntry>();

export function acquire(sessionId: string, terminalId: string): RegistryEntry {
  let e = entries.get(terminalId);
  if (!e) {
    e = { sessionId, terminalId, sink: new BufferSink() };
    entries.set(terminalId, e);
  }
  return e;
}

export function lookup(terminalId: string): RegistryEntry | undefined {
  return entries.get(terminalId);
}

export function release(terminalId: string): void {
  entries.get(terminalId)?.sink.dispose();
  entries.delete(terminalId);
}

/** Hands a Base64 chunk of output to the terminal; unknown ids are ignored. */
export function write(terminalId: string, base64: string): void {
  const e = entries.get(terminalId);
  if (!e) return;
  let bytes: Uint8Array;
  try {
    bytes = fromBase64(base64);
  } catch {
    return;
  }
  e.sink.write(bytes);
}

export function writeText(terminalId: string, text: string): void {
  entries.get(terminalId)?.sink.write(text);
}

/** Buffered output as text (tests, and the emulator's first attach). */
export function bufferedText(terminalId: string): string {
  const sink = entries.get(terminalId)?.sink;
  return sink instanceof BufferSink ? sink.text() : "";
}

export function applySettings(): void {
  try {
    const s = useSettingsStore.getState();
    document.documentElement.style.setProperty("--font-mono", s.terminalFontFamily);
  } catch {
    /* never fails the caller */
  }
}
