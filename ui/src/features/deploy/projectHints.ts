// What a local project folder suggests for a new target: its commands and the service's start
// command, by the manifest files in it.

import { deployCalls } from "./service";

export type ProjectKind = "python" | "node" | "go" | "unknown";

export interface ProjectHints {
  kind: ProjectKind;
  setup: string[];
  post: string[];
  execStart: (work: string) => string;
}

const UNKNOWN: ProjectHints = { kind: "unknown", setup: [], post: [], execStart: (work) => `${work}/start.sh` };

/** The hints for the names found in a folder; the first matching kind wins. */
export function hintsForNames(names: ReadonlySet<string>): ProjectHints {
  if (names.has("requirements.txt") || names.has("pyproject.toml") || names.has("Pipfile")) {
    const django = names.has("manage.py");
    return {
      kind: "python",
      setup: ["python3 -m venv .venv"],
      post: [names.has("requirements.txt") ? ".venv/bin/pip install -r requirements.txt" : ".venv/bin/pip install -e ."],
      execStart: (work) => (django ? `${work}/.venv/bin/gunicorn app.wsgi:application --bind 127.0.0.1:8000` : `${work}/.venv/bin/python ${work}/main.py`),
    };
  }
  if (names.has("package.json")) return { kind: "node", setup: [], post: ["npm ci --omit=dev"], execStart: (work) => `/usr/bin/node ${work}/server.js` };
  if (names.has("go.mod")) return { kind: "go", setup: [], post: ["go build -o app ."], execStart: (work) => `${work}/app` };
  return UNKNOWN;
}

export async function inspectLocalProject(localPath: string): Promise<ProjectHints> {
  const path = localPath.trim();
  if (!path) return UNKNOWN;
  try {
    const listing = await deployCalls.listLocal(path);
    return hintsForNames(new Set(listing.entries.map((e) => e.name)));
  } catch {
    return UNKNOWN;
  }
}

/** The address a project's app most likely listens on, for an nginx proxy. */
export const proxyGuessFor = (kind: ProjectKind): string | null => (kind === "node" ? "http://127.0.0.1:3000" : kind === "python" ? "http://127.0.0.1:8000" : null);

export const DEFAULT_PROXY = "http://127.0.0.1:8000";
