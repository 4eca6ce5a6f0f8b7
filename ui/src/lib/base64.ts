// Standard Base64 with padding; terminal bytes cross the bridge this way.

// The engine's own codec where it has one (WebKit since 2.48): terminal output is decoded here at
// tens of megabytes a second, and a loop over atob's characters costs more than the emulator's parse.
interface NativeBase64 {
  fromBase64?: (text: string, options?: { lastChunkHandling?: "strict" }) => Uint8Array;
}
interface NativeToBase64 {
  toBase64?: () => string;
}
const native = Uint8Array as unknown as NativeBase64;
const nativeFrom = typeof native.fromBase64 === "function" ? native.fromBase64.bind(Uint8Array) : null;
const nativeTo = typeof (Uint8Array.prototype as unknown as NativeToBase64).toBase64 === "function";

export function toBase64(bytes: Uint8Array): string {
  if (nativeTo) return (bytes as unknown as { toBase64: () => string }).toBase64();
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

// One character class and a length test: the same texts as groups of four with the padded group at
// the end, but a grouped pattern runs in the engine's interpreter (7 ms for a 16 KiB terminal chunk
// measured in the window's web view), and terminal output goes through here chunk by chunk.
const BASE64_RE = /^[A-Za-z0-9+/]*={0,2}$/;

export function fromBase64(text: string): Uint8Array {
  // The length test keeps the native codec as strict as the fallback: it takes unpadded text, and
  // white space, which "strict" alone does not refuse.
  if (text.length % 4 !== 0) throw new Error("not Base64 text");
  if (nativeFrom) {
    if (/\s/.test(text)) throw new Error("not Base64 text");
    return nativeFrom(text, { lastChunkHandling: "strict" });
  }
  if (!BASE64_RE.test(text)) throw new Error("not Base64 text");
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

export function textToBase64(text: string): string {
  return toBase64(new TextEncoder().encode(text));
}
