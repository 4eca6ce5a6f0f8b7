import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { readKeyFile } from "@/features/connection/keyFile";
import type { ServerForm } from "./serverForm";
import type { ServerProfile } from "./types";
import { AdvancedTab, AuthenticationTab, ConnectionTab } from "./ServerDialogTabs";
import { useServerDialog } from "./useServerDialog";

export { HOST_REQUIRED, SEAL_FAILED } from "./useServerDialog";

export interface ServerDialogProps {
  profile?: ServerProfile;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

type TabId = "connection" | "authentication" | "advanced";
const TABS: { id: TabId; label: string }[] = [
  { id: "connection", label: "Connection" },
  { id: "authentication", label: "Authentication" },
  { id: "advanced", label: "Advanced" },
];

const CONNECTION_FIELDS: readonly (keyof ServerForm)[] = ["label", "host", "port", "username", "folder", "jumpHost", "startPath", "tags", "notes", "isFavorite"];
const ADVANCED_FIELDS: readonly (keyof ServerForm)[] = ["keepalive", "connectTimeout", "metricsInterval", "startupCommands", "environment", "autoReconnect"];

function tabOf(field: keyof ServerForm): TabId {
  return CONNECTION_FIELDS.includes(field) ? "connection" : ADVANCED_FIELDS.includes(field) ? "advanced" : "authentication";
}

export function ServerDialog({ profile, open, onOpenChange }: ServerDialogProps) {
  const { form, set, setForm, problem, saving, save } = useServerDialog(profile, { onSaved: () => onOpenChange(false), readKeyFile });
  const [full, setFull] = useState(!!profile);
  const [tab, setTab] = useState<TabId>("connection");
  const errorRef = useRef<HTMLDivElement>(null);
  // The refusal already shown, so a tab the user picks afterwards is left alone.
  const shown = useRef<typeof problem>(null);

  // A refused save shows where to act: the field's tab, the field focused, the message in view
  // (on another tab, or below the fold of a long tab, the button would seem to do nothing).
  useEffect(() => {
    if (!problem || shown.current === problem) return;
    const fieldTab = full && problem.field ? tabOf(problem.field) : null;
    if (fieldTab && fieldTab !== tab) {
      setTab(fieldTab);
      return; // runs again once that tab is drawn
    }
    shown.current = problem;
    if (problem.field) document.getElementById(`srv-${problem.field}`)?.focus();
    errorRef.current?.scrollIntoView({ block: "nearest" });
  }, [problem, full, tab]);

  const props = { form, set, full, onSubmit: () => void save() };
  const connection = <ConnectionTab {...props} profileId={profile?.id} />;
  const authentication = <AuthenticationTab {...props} setForm={setForm} />;
  const body = { connection, authentication, advanced: <AdvancedTab {...props} /> };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        title={profile ? `Edit ${profile.label}` : "New server"}
        description={full && profile ? "Connection details follow your account; credentials are encrypted on this device before they are stored." : !full ? "Host, user and how to log in. Everything else can wait." : undefined}
        width="lg"
        testId="server-dialog"
        footer={
          <>
            <Button onClick={() => onOpenChange(false)}>Cancel</Button>
            <Button variant="primary" disabled={saving} onClick={() => void save()} data-testid="server-dialog-save">
              {profile ? "Save changes" : "Add server"}
            </Button>
          </>
        }
      >
        {full ? (
          <>
            <div className="k-dialog-tabs" role="tablist">
              {TABS.map((t) => (
                <button key={t.id} type="button" role="tab" className="k-dialog-tab" aria-selected={tab === t.id} onClick={() => setTab(t.id)}>
                  {t.label}
                </button>
              ))}
            </div>
            {body[tab]}
          </>
        ) : (
          <>
            {connection}
            {authentication}
            <Button variant="link" onClick={() => setFull(true)}>
              Advanced settings
            </Button>
          </>
        )}
        {problem ? (
          <div className="k-form-error" role="alert" ref={errorRef}>
            {problem.text}
          </div>
        ) : null}
      </DialogContent>
    </Dialog>
  );
}
