// The rules of a record's list of bound systemd units, shared by the editor and its tests.

import type { SystemdUnit } from "@/types/ipc";
import { MAX_UNIT_BINDINGS, bindingKey, normalizeUnitName, type BindingScope, type SystemdBinding } from "./model";

/** The list with the unit added (restart on), or unchanged when empty, full or already bound in that scope. */
export function addBinding(list: readonly SystemdBinding[], unit: string, scope: BindingScope): SystemdBinding[] {
  const name = normalizeUnitName(unit);
  if (!name || list.length >= MAX_UNIT_BINDINGS) return [...list];
  const key = bindingKey({ unit: name, scope });
  if (list.some((b) => bindingKey(b) === key)) return [...list];
  return [...list, { unit: name, scope, restart: true }];
}

export const SUGGESTION_LIMIT = 12;

/** The server's units of the scope, not yet bound, whose name or description holds the text. */
export function unitSuggestions(units: readonly SystemdUnit[], bound: readonly SystemdBinding[], scope: BindingScope, text: string): SystemdUnit[] {
  const taken = new Set(bound.map(bindingKey));
  const q = text.trim().toLowerCase();
  return units
    .filter((u) => !u.scope || u.scope === scope)
    .filter((u) => !taken.has(bindingKey({ unit: u.name, scope })))
    .filter((u) => !q || u.name.toLowerCase().includes(q) || (u.description ?? "").toLowerCase().includes(q))
    .slice(0, SUGGESTION_LIMIT);
}
