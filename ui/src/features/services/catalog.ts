// The tiles of the Services view: the twelve built-in ones, the tiles made for other recipes, and
// which tiles a server shows when neither its profile nor this device has chosen yet.

import {
  Activity,
  Boxes,
  Braces,
  Container,
  Database,
  FileCode,
  Flame,
  FolderGit2,
  Globe,
  KeyRound,
  Network,
  ServerCog,
  Shield,
  type LucideIcon,
} from "lucide-react";

export type ServiceCapability = "docker" | "nginx" | "postgres" | "redis" | "firewall" | "certs" | "systemd" | "processes" | "github" | "recipe";

export interface ServiceDefinition {
  id: string;
  name: string;
  summary: string;
  icon: LucideIcon;
  /** The recipe probed, installed and uninstalled; null for the system tools. */
  recipeId: string | null;
  /** A system tool is only ever hidden from the grid, never uninstalled. */
  system: boolean;
  capability: ServiceCapability;
}

const tile = (id: string, name: string, summary: string, icon: LucideIcon, capability: ServiceCapability): ServiceDefinition => ({
  id,
  name,
  summary,
  icon,
  recipeId: id,
  system: false,
  capability,
});
const systemTile = (id: string, name: string, summary: string, icon: LucideIcon, capability: ServiceCapability): ServiceDefinition => ({
  ...tile(id, name, summary, icon, capability),
  recipeId: null,
  system: true,
});

export const SERVICE_CATALOG: readonly ServiceDefinition[] = [
  tile("docker", "Docker", "Containers, compose and prune", Container, "docker"),
  tile("nginx", "Nginx", "Sites, reverse proxy and reload", Globe, "nginx"),
  tile("postgresql", "PostgreSQL", "Databases, roles, backups and table preview", Database, "postgres"),
  tile("redis", "Redis", "INFO, SCAN key browser and FLUSHDB", Network, "redis"),
  tile("ufw", "Firewall", "UFW rules and port allows", Shield, "firewall"),
  tile("certbot", "TLS / Certbot", "Certificates and renewals", KeyRound, "certs"),
  tile("node", "Node.js", "Install NodeSource Node 22", FileCode, "recipe"),
  tile("python", "Python", "Install python3, pip and venv", Braces, "recipe"),
  tile("fail2ban", "fail2ban", "Install intrusion prevention", Flame, "recipe"),
  systemTile("github", "GitHub", "Clone, deploy keys, pull and restart", FolderGit2, "github"),
  systemTile("systemd", "systemd", "Units, journal and create", ServerCog, "systemd"),
  systemTile("processes", "Processes", "Live process explorer", Activity, "processes"),
];

export const DEFAULT_PINNED_SERVICE_IDS = ["docker", "nginx", "postgresql", "redis", "github", "systemd", "processes"] as const;
/** One unchanging list, so selectors that fall back to it answer the same object every time. */
export const DEFAULT_PINNED_SERVICES: readonly string[] = Object.freeze([...DEFAULT_PINNED_SERVICE_IDS]);

const BY_ID = new Map(SERVICE_CATALOG.map((d) => [d.id, d]));

export const serviceById = (id: string): ServiceDefinition | undefined => BY_ID.get(id);

/** The built-in tile of that id, else a recipe-only tile for the recipe. */
export function definitionFromRecipe(recipe: { id: string; name: string; summary: string }): ServiceDefinition {
  return (
    BY_ID.get(recipe.id) ?? {
      id: recipe.id,
      name: recipe.name,
      summary: recipe.summary,
      icon: Boxes,
      recipeId: recipe.id,
      system: false,
      capability: "recipe",
    }
  );
}

/** The synced list wins whenever it is a list (even an empty one), then this device's, then the defaults. */
export function resolvePinnedServices(synced: unknown, local: readonly string[] | null | undefined): readonly string[] {
  if (Array.isArray(synced)) return synced.every((x) => typeof x === "string") ? (synced as string[]) : synced.filter((x): x is string => typeof x === "string");
  if (local) return local;
  return DEFAULT_PINNED_SERVICES;
}
