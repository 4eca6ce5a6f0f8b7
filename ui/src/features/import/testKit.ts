// A host as the core's readers answer it, for the import tests.
import type { ImportedHost } from "@/types/ipc";

export const importedHost = (alias: string, more: Partial<ImportedHost> = {}): ImportedHost => ({
  alias,
  host: `${alias}.example`,
  port: 22,
  username: "deploy",
  identityFile: null,
  privateKey: null,
  proxyJump: null,
  forwards: [],
  proxyNote: null,
  hostNote: null,
  ...more,
});

export const TEST_KEY = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAA\n-----END OPENSSH PRIVATE KEY-----\n";
