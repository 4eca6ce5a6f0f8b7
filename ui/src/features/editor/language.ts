// Which grammar a file gets, decided from its name alone so the choice costs
// nothing before the editor's chunk is loaded.

export type LanguageKey =
  | "json"
  | "javascript"
  | "python"
  | "yaml"
  | "markdown"
  | "toml"
  | "shell"
  | "nginx"
  | "dockerfile"
  | "properties";

const BY_NAME: Record<string, LanguageKey> = {
  dockerfile: "dockerfile",
  "nginx.conf": "nginx",
  ".bashrc": "shell",
  ".bash_profile": "shell",
  ".profile": "shell",
  ".zshrc": "shell",
};

const BY_EXT: Record<string, LanguageKey> = {
  json: "json",
  js: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  ts: "javascript",
  tsx: "javascript",
  py: "python",
  yml: "yaml",
  yaml: "yaml",
  md: "markdown",
  markdown: "markdown",
  toml: "toml",
  sh: "shell",
  bash: "shell",
  zsh: "shell",
  conf: "nginx",
  nginx: "nginx",
  service: "properties",
  socket: "properties",
  timer: "properties",
  target: "properties",
  mount: "properties",
  ini: "properties",
  cfg: "properties",
  env: "properties",
};

export function languageFor(path: string): LanguageKey | null {
  const name = (path.split("/").pop() ?? "").toLowerCase();
  if (name in BY_NAME) return BY_NAME[name];
  if (name.startsWith(".env")) return "properties";
  const i = name.lastIndexOf(".");
  if (i <= 0) return null;
  return BY_EXT[name.slice(i + 1)] ?? null;
}
