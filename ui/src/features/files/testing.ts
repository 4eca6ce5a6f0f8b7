// Listing entries for the file manager's tests.
import type { FsEntry } from "@/types/ipc";

export const fsEntry = (dir: string, name: string, kind: FsEntry["kind"] = "file"): FsEntry => ({
  name,
  path: dir === "/" ? `/${name}` : `${dir}/${name}`,
  kind,
  sizeBytes: 10,
  modifiedAt: 0,
  permissions: kind === "directory" ? 0o755 : 0o644,
  permissionsText: kind === "directory" ? "drwxr-xr-x" : "-rw-r--r--",
  uid: 0,
  gid: 0,
  isHidden: name.startsWith("."),
});
