import { useState } from "react";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { readKeyFile } from "@/features/connection/keyFile";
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

export function ServerDialog({ profile, open, onOpenChange }: ServerDialogProps) {
  const { form, set, setForm, error, saving, save } = useServerDialog(profile, { onSaved: () => onOpenChange(false), readKeyFile });
  const [full, setFull] = useState(!!profile);
  const [tab, setTab] = useState<TabId>("connection");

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
        {error ? (
          <div className="k-form-error" role="alert">
            {error}
          </div>
        ) : null}
      </DialogContent>
    </Dialog>
  );
}
