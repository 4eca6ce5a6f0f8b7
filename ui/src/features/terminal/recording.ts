// Recordings of a terminal's output as asciinema v2 cast files. Only output is kept, never input,
// so passwords typed at prompts never reach the disk.

import { fromBase64 } from "@/lib/base64";
import { local } from "@/lib/ipc";
import { saveInHome } from "@/lib/saveInHome";
import { SessionMap } from "@/stores/sessionScope";

interface Frame {
  time: number;
  data: string;
}

interface Recording {
  startedAt: number;
  cols: number;
  rows: number;
  frames: Frame[];
  // One streaming decoder per recording: a character cut between two chunks is saved whole.
  decoder: TextDecoder;
}

// Each session's recordings by terminal id. A recording never saved is dropped with its session;
// a kept tab's move to a new id carries its recordings, as it carries the terminals.
const recordings = new SessionMap<Map<string, Recording>>("terminal recordings", {
  onRekey: (moved, existing) => new Map([...(existing ?? []), ...moved]),
});

function recordingOf(sessionId: string, terminalId: string): Recording | undefined {
  return recordings.get(sessionId)?.get(terminalId);
}

const now = () => performance.now();

export function isRecording(sessionId: string, terminalId: string): boolean {
  return recordingOf(sessionId, terminalId) !== undefined;
}

/** Starts (or restarts) a recording at the emulator's current size. */
export function startRecording(sessionId: string, terminalId: string, size: { cols: number; rows: number }, startedAt = now()): void {
  const held = recordings.get(sessionId) ?? recordings.set(sessionId, new Map());
  held.set(terminalId, { startedAt, cols: size.cols, rows: size.rows, frames: [], decoder: new TextDecoder() });
}

function pushFrame(rec: Recording, data: string, at: number): void {
  if (data) rec.frames.push({ time: (at - rec.startedAt) / 1000, data });
}

/** Adds one chunk of output (Base64 or its bytes) when the terminal is being recorded. */
export function captureOutput(sessionId: string, terminalId: string, chunk: string | Uint8Array, at = now()): void {
  const rec = recordingOf(sessionId, terminalId);
  if (!rec) return;
  let bytes: Uint8Array;
  try {
    bytes = typeof chunk === "string" ? fromBase64(chunk) : chunk;
  } catch {
    return;
  }
  pushFrame(rec, rec.decoder.decode(bytes, { stream: true }), at);
}

const round6 = (t: number) => Math.round(t * 1e6) / 1e6;

export function castText(rec: { cols: number; rows: number; frames: Frame[] }, unixSeconds: number): string {
  const header = {
    version: 2,
    width: rec.cols,
    height: rec.rows,
    timestamp: unixSeconds,
    env: { TERM: "xterm-256color", SHELL: "/bin/bash" },
  };
  const lines = [JSON.stringify(header), ...rec.frames.map((f) => JSON.stringify([round6(f.time), "o", f.data]))];
  return lines.join("\n") + "\n";
}

/** Ends the recording and answers its cast file text, or null when none was running. */
export function stopRecording(sessionId: string, terminalId: string, at = now(), unixMs = Date.now()): string | null {
  const held = recordings.get(sessionId);
  const rec = held?.get(terminalId);
  if (!held || !rec) return null;
  held.delete(terminalId);
  if (held.size === 0) recordings.delete(sessionId);
  // A sequence still open at the end is flushed as a replacement character rather than dropped.
  pushFrame(rec, rec.decoder.decode(), at);
  return castText(rec, Math.floor(unixMs / 1000));
}

export function proposedCastName(label: string, date = new Date()): string {
  return `${label.replace(/[^\p{L}\p{N}_.-]+/gu, "_")}-${date.toISOString().slice(0, 19)}.cast`;
}

/** Stops the recording, asks where to save it and writes it; false when nothing was written. */
export async function stopAndSave(sessionId: string, terminalId: string, label: string): Promise<boolean> {
  const text = stopRecording(sessionId, terminalId);
  if (text === null) return false;
  const path = await saveInHome("Save session recording", proposedCastName(label), [{ name: "Asciinema cast", extensions: ["cast"] }]);
  if (!path) return false;
  await local.writeText(path, text);
  return true;
}
