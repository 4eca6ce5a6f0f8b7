// Standard Base64 with padding; terminal bytes cross the bridge this way.

export function toBase64(bytes: Uint8Array): string {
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
  if (text.length % 4 !== 0 || !BASE64_RE.test(text)) throw new Error("not Base64 text");
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

export function textToBase64(text: string): string {
  return toBase64(new TextEncoder().encode(text));
}
