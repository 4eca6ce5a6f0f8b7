// The two texts that let an outside AI agent write a deploy config file for a project: a prompt to
// paste and a skill file to drop into its skills folder.

import { DEPLOY_CONFIG_KIND, DEPLOY_CONFIG_VERSION } from "./model";

// A skeleton, not JSON: the alternatives of a field are written with "|".
const PROMPT_SCHEMA = `{
  "kind": "${DEPLOY_CONFIG_KIND}",
  "version": ${DEPLOY_CONFIG_VERSION},
  "name": "short project name",
  "localPath": "absolute path on THIS computer if you know it, otherwise omit",
  "remotePath": "/absolute/path/on/the/server",
  "excludes": ["one glob per entry; bare names match any path segment"],
  "hooks": [{ "command": "shell command", "phase": "pre" | "post", "once": true | false }],
  "systemdUnits": [{ "unit": "app.service", "scope": "system" | "user", "restart": true }],
  "useReleases": false,
  "keepReleases": 5,
  "deleteRemoved": false,
  "nginx": {
    "name": "app.example.com",
    "serverName": "app.example.com",
    "mode": "proxy" | "static",
    "proxyPass": "http://127.0.0.1:8000",
    "root": "/srv/app"
  }
}`;

export const DEPLOY_AI_PROMPT = [
  "You are preparing a Kavrin deploy configuration for a local project.",
  "",
  "Inspect the project root you were given. Identify the runtime (Python, Node, Go, static files, …), the files that must be uploaded, and the directories that must NEVER be uploaded (generated data, uploads, media, datasets, logs, caches, virtualenvs, node_modules, build artefacts, .git).",
  "",
  "Write a single JSON file the user can import in Kavrin (Deploy → Load config). Output ONLY that JSON, no markdown fences.",
  "",
  "Schema:",
  PROMPT_SCHEMA,
  "",
  "Rules:",
  "- excludes MUST list every generated/output/data/cache directory so Kavrin does not scan or upload it. Prefer names like data, uploads, media, storage, logs, .cache, dist, build, .venv, node_modules.",
  "- pre/once hooks are one-time setup (venv, folders). post hooks run after each upload (pip install, npm ci).",
  "- systemdUnits lists existing unit names to restart; do not invent a unit that is not on the server unless the user asked you to.",
  "- nginx is optional. Reverse-proxy to the app port when the project is not a static site. Site name must be a domain.",
  "- deleteRemoved stays false unless the user explicitly wants extra server files deleted.",
  "- Do not include secrets, API keys, or sudo passwords.",
  "",
].join("\n");

const SKILL_EXAMPLE = {
  kind: DEPLOY_CONFIG_KIND,
  version: DEPLOY_CONFIG_VERSION,
  name: "app",
  remotePath: "/srv/app",
  excludes: [".git", "node_modules", ".venv", "data", "uploads", "logs"],
  hooks: [
    { command: "python3 -m venv .venv", phase: "pre", once: true },
    { command: ".venv/bin/pip install -r requirements.txt", phase: "post", once: false },
  ],
  systemdUnits: [{ unit: "app.service", scope: "system", restart: true }],
  useReleases: false,
  keepReleases: 5,
  deleteRemoved: false,
  nginx: { name: "app.example.com", serverName: "app.example.com", mode: "proxy", proxyPass: "http://127.0.0.1:8000" },
};

export const DEPLOY_AI_SKILL = [
  "---",
  "name: kavrin-deploy",
  "description: Produce a Kavrin deploy config JSON from a local project so the user can import it in Kavrin and ship with one click. Use when the user wants a kavrin-deploy.json, a Kavrin deploy target, or to prepare excludes / systemd / nginx for a Kavrin deploy.",
  "---",
  "",
  "# Kavrin deploy config",
  "",
  "Kavrin (desktop SSH/SFTP app) imports a JSON file as a deploy target: local folder → remote path, exclude globs, hooks, systemd units, optional nginx site.",
  "",
  "## What you do",
  "",
  "1. Inspect the project root (listing, package manifest, README). Do not walk generated-data trees.",
  "2. Decide `remotePath` (ask if unknown; default `/srv/<name>`).",
  "3. Build `excludes` so Kavrin never scans output. Generated results, uploads, media, datasets, logs, caches, `.git`, `node_modules`, `.venv`, `dist`, `__pycache__` must be listed. A bare name matches any path segment.",
  "4. Fill `hooks`: `pre`+`once` for one-time setup; `post` for install/build after each upload.",
  "5. `systemdUnits` only if you know the unit name on the server. `nginx` only if the user wants a site; `name` / `serverName` must be a domain.",
  `6. Write \`kavrin-deploy.json\` (kind \`${DEPLOY_CONFIG_KIND}\`, version ${DEPLOY_CONFIG_VERSION}). The user loads it in Kavrin → Deploy → Load config.`,
  "",
  "## JSON shape",
  "",
  "```json",
  JSON.stringify(SKILL_EXAMPLE, null, 2),
  "```",
  "",
  "## Rules",
  "",
  "- Output the JSON file, not a Kavrin IPC script.",
  "- Never put secrets in the file.",
  "- Prefer omitting `localPath` unless you are sure of the path on the user's machine.",
  "- `deleteRemoved` stays false so server-only data is not deleted.",
  "",
].join("\n");
