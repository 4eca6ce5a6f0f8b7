// The source menu behind an import trigger (the servers panel's icon button).

import type { ReactNode } from "react";
import { Upload } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Dropdown, DropdownContent, DropdownItem, DropdownLabel, DropdownSeparator, DropdownTrigger } from "@/components/ui/controls";
import type { SessionImportSource } from "@/types/ipc";
import { IMPORT_SOURCE_OPTIONS } from "./sessionImport";

export function ImportSessionsMenu({
  onImport,
  children,
  align = "end",
}: {
  onImport: (source: SessionImportSource) => void;
  children: ReactNode;
  align?: "start" | "center" | "end";
}) {
  return (
    <Dropdown>
      <DropdownTrigger asChild>{children}</DropdownTrigger>
      <DropdownContent align={align}>
        <DropdownLabel>Import from</DropdownLabel>
        {IMPORT_SOURCE_OPTIONS.map((o) => (
          <DropdownItem key={o.source} onSelect={() => onImport(o.source)}>
            <span data-testid={`import-menu-${o.source}`}>{o.menuLabel}</span>
          </DropdownItem>
        ))}
        <DropdownSeparator />
        <DropdownItem disabled>Keys in .ppk need the SSH agent</DropdownItem>
      </DropdownContent>
    </Dropdown>
  );
}

/** The servers panel's icon button "Import sessions" with its source menu. */
export function ImportSessionsButton({ onImport }: { onImport: (source: SessionImportSource) => void }) {
  return (
    <ImportSessionsMenu onImport={onImport}>
      <Button size="icon-sm" variant="ghost" aria-label="Import sessions" title="Import sessions" data-testid="servers-import">
        <Upload size={14} />
      </Button>
    </ImportSessionsMenu>
  );
}
