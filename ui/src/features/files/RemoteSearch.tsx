// The search dialog of a server's tree: names first, then (when asked)
// contents, run on the server by the core.

import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { File, Folder, Link2, SlidersHorizontal } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { EmptyState, Field, Input, Spinner, Switch, Textarea } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { searchRemote } from "./source";
import { DEFAULT_SEARCH_EXCLUDES, type SearchHit } from "@/types/ipc";

export interface RemoteSearchProps {
  sessionId: string;
  root: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onNavigate: (path: string) => void;
  onOpenFile: (hit: SearchHit) => void;
  initialQuery: string;
}

/** The exclusions field: commas and line breaks part the items. */
export const splitExcludes = (text: string) =>
  text
    .split(/[,\n\r]+/)
    .map((s) => s.trim())
    .filter(Boolean);

/** The refusal of a query before anything is sent, or null. */
export function searchQueryError(query: string, regex: boolean): string | null {
  const q = query.trim();
  if (!q) return "Enter something to search for.";
  if (regex) {
    try {
      new RegExp(q);
    } catch {
      return "Invalid regular expression.";
    }
  }
  return null;
}

const kindIcon = (h: SearchHit) =>
  h.kind === "directory" ? <Folder size={14} /> : h.kind === "symlink" ? <Link2 size={14} /> : <File size={14} />;

export function RemoteSearch({ sessionId, root, open, onOpenChange, onNavigate, onOpenFile, initialQuery }: RemoteSearchProps) {
  const [query, setQuery] = useState(initialQuery);
  const [showOptions, setShowOptions] = useState(false);
  const [regex, setRegex] = useState(false);
  const [contents, setContents] = useState(false);
  const [caseSensitive, setCaseSensitive] = useState(false);
  const [excludes, setExcludes] = useState(DEFAULT_SEARCH_EXCLUDES.join(", "));
  const [names, setNames] = useState<SearchHit[] | null>(null);
  const [contentHits, setContentHits] = useState<SearchHit[] | null>(null);
  const [searchedFor, setSearchedFor] = useState("");
  const [runningNames, setRunningNames] = useState(false);
  const [runningContents, setRunningContents] = useState(false);
  const run = useRef(0);

  useEffect(() => {
    if (open) setQuery(initialQuery);
    else {
      run.current++;
      setNames(null);
      setContentHits(null);
      setRunningNames(false);
      setRunningContents(false);
      setQuery(initialQuery);
    }
  }, [open, initialQuery]);

  const search = async () => {
    const refusal = searchQueryError(query, regex);
    if (refusal) {
      toast.error(refusal);
      return;
    }
    const q = query.trim();
    const id = ++run.current;
    const base = { regex, caseSensitive, excludes: splitExcludes(excludes) };
    setSearchedFor(q);
    setContentHits(null);
    setRunningNames(true);
    try {
      const hits = await searchRemote(sessionId, root, q, { ...base, contents: false });
      if (id !== run.current) return;
      setNames(hits);
    } catch (err) {
      if (id !== run.current) return;
      toast.error("Search failed", { description: errorMessage(err) });
      setNames([]);
      return;
    } finally {
      if (id === run.current) setRunningNames(false);
    }
    if (!contents) return;
    setRunningContents(true);
    try {
      const hits = await searchRemote(sessionId, root, q, { ...base, contents: true });
      if (id === run.current) setContentHits(hits);
    } catch (err) {
      if (id !== run.current) return;
      toast.error("Content search failed", { description: errorMessage(err) });
      setContentHits([]);
    } finally {
      if (id === run.current) setRunningContents(false);
    }
  };

  const choose = (h: SearchHit) => {
    onOpenChange(false);
    if (h.kind === "directory") onNavigate(h.path);
    else onOpenFile(h);
  };

  const hitRow = (h: SearchHit, i: number) => (
    <li key={`${h.matchKind}:${h.path}:${h.line ?? ""}:${i}`}>
      <button type="button" className="k-search-hit" onClick={() => choose(h)} data-testid="search-hit">
        {kindIcon(h)}
        <span className="k-search-hit-name">{h.name}</span>
        <span className="k-search-hit-path">
          {h.path}
          {h.line !== null ? `:${h.line}` : ""}
        </span>
        {h.matchKind === "content" && h.snippet !== null ? <code className="k-search-hit-snippet">{h.snippet}</code> : null}
      </button>
    </li>
  );

  let results;
  if (names === null && !runningNames) {
    results = <EmptyState title="Search the remote tree" description="Name matches first. Content search, excludes and regex are in the options." />;
  } else if (runningNames) {
    results = (
      <div className="k-search-state">
        <Spinner />
      </div>
    );
  } else if ((names ?? []).length === 0 && (contentHits ?? []).length === 0 && !runningContents) {
    results = <EmptyState title="Nothing matched" description={`No names contain “${searchedFor}”.`} />;
  } else {
    const contentHeading = runningContents ? " · searching…" : contentHits && contentHits.length > 0 ? ` · ${contentHits.length}` : "";
    results = (
      <div className="k-search-results">
        <h3>Names · {(names ?? []).length}</h3>
        <ul>{(names ?? []).map(hitRow)}</ul>
        {contents ? (
          <>
            <h3>Contents{contentHeading}</h3>
            {runningContents ? (
              <Spinner />
            ) : (contentHits ?? []).length === 0 ? (
              <p className="k-search-none">No matches in file contents.</p>
            ) : (
              <ul>{(contentHits ?? []).map(hitRow)}</ul>
            )}
          </>
        ) : null}
      </div>
    );
  }

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent title="Search on the server" description={`Looking under ${root || "/"}`} width="lg" testId="remote-search">
        <div className="k-search-bar">
          <Input
            value={query}
            placeholder={regex ? "Regular expression…" : "Name contains…"}
            aria-label="Search for"
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                if (!runningNames) void search();
              }
            }}
          />
          <Button size="icon-sm" variant="ghost" aria-label="Search options" aria-pressed={showOptions} onClick={() => setShowOptions((v) => !v)}>
            <SlidersHorizontal size={14} />
          </Button>
          <Button variant="primary" disabled={runningNames} onClick={() => void search()}>
            Search
          </Button>
        </div>
        {showOptions ? (
          <div className="k-search-options">
            <label className="k-search-switch">
              <Switch checked={regex} onCheckedChange={setRegex} label="Regular expression" /> Regular expression
            </label>
            <label className="k-search-switch">
              <Switch checked={contents} onCheckedChange={setContents} label="Search file contents" /> Search file contents
            </label>
            <label className="k-search-switch">
              <Switch checked={caseSensitive} onCheckedChange={setCaseSensitive} label="Match case" /> Match case
            </label>
            <Field label="Exclude folders and files" hint="Comma or newline. Globs like *.min.js and directory names like node_modules.">
              <Textarea value={excludes} rows={2} onChange={(e) => setExcludes(e.target.value)} />
            </Field>
          </div>
        ) : null}
        {results}
      </DialogContent>
    </Dialog>
  );
}
