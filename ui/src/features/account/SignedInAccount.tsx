// The signed-in body of the account dialog: the account at a glance, e-mail verification, password,
// devices, two-factor setup and the exports.

import { useState, type ReactNode } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Badge, Field, Input } from "@/components/ui/controls";
import { errorText } from "@/lib/api";
import { formatRelative } from "@/lib/format";
import { useInventoryStore } from "@/stores/inventory";
import { exportAudit, exportInventory } from "@/features/sync/account";
import { changePassword, refreshProfile, resendVerification, totpDisable, totpEnable, totpSetup, verifyEmail, type User } from "@/features/sync/session";
import { DeviceList } from "./DeviceList";
import { useAuthStore } from "./persisted";
import { TotpQr } from "./TotpQr";

function Row({ name, children }: { name: string; children: ReactNode }) {
  return (
    <div className="k-account-row">
      <span className="k-account-row-name">{name}</span>
      <span className="k-account-row-value">{children}</span>
    </div>
  );
}

function Section({ title, text, children, testId }: { title: string; text?: string; children: ReactNode; testId?: string }) {
  return (
    <section className="k-account-section" data-testid={testId}>
      <h3 className="k-account-heading">{title}</h3>
      {text ? <p className="k-field-hint">{text}</p> : null}
      {children}
    </section>
  );
}

/** Runs an action of a section: busy while it runs, its failure as an error message. */
function useBusy() {
  const [busy, setBusy] = useState<string | null>(null);
  const run = async (name: string, action: () => Promise<void>) => {
    setBusy(name);
    try {
      await action();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  return { busy, run };
}

export const pendingCount = (dirty: Record<string, string[]>) => (dirty.servers?.length ?? 0) + (dirty.folders?.length ?? 0) + (dirty.snippets?.length ?? 0);

export function SignedInAccount() {
  const user = useAuthStore((s) => s.user) as User | null;
  const tokensKept = useAuthStore((s) => s.tokensKept);
  const syncing = useInventoryStore((s) => s.syncing);
  const lastSyncAt = useInventoryStore((s) => s.lastSyncAt);
  const lastSyncError = useInventoryStore((s) => s.lastSyncError);
  const queued = useInventoryStore((s) => pendingCount(s.dirty));
  const { busy, run } = useBusy();
  const [verifyToken, setVerifyToken] = useState("");
  const [pw, setPw] = useState({ current: "", next: "", confirm: "" });
  const [setup, setSetup] = useState<{ secret: string; otpauthUrl: string } | null>(null);
  const [code, setCode] = useState("");
  const [disablePw, setDisablePw] = useState("");
  if (!user) return null;
  const quota = user.aiQuota;

  return (
    <div className="k-account" data-testid="account-view">
      <div className="k-account-rows">
        <Row name="Signed in as">
          <span data-testid="account-email">{user.email}</span>
        </Row>
        <Row name="Email">
          {user.emailVerified ? (
            <Badge tone="success">Verified</Badge>
          ) : (
            <>
              <Badge tone="warning">Unverified</Badge>{" "}
              <Button
                size="sm"
                disabled={busy === "resend"}
                onClick={() =>
                  void run("resend", async () => {
                    await resendVerification();
                    toast.success("Verification email sent", { description: "Open the link in your inbox, or paste the token below." });
                  })
                }
              >
                Resend
              </Button>
            </>
          )}
        </Row>
        <Row name="Two-factor">
          <Badge tone={user.totpEnabled ? "success" : "neutral"}>
            <span data-testid="account-2fa">{user.totpEnabled ? "On" : "Off"}</span>
          </Badge>
        </Row>
        {quota ? (
          <Row name="Kavrin AI">
            {quota.remaining.toLocaleString()} / {quota.limit.toLocaleString()} tokens
          </Row>
        ) : null}
        <Row name="Sync">
          <span data-testid="account-sync">{syncing ? "Syncing…" : `Automatic · ${formatRelative(lastSyncAt)}`}</span>
        </Row>
        <Row name="Pending changes">
          {queued ? <Badge tone="warning">{`${queued} queued`}</Badge> : <Badge tone="success">Up to date</Badge>}
        </Row>
        {!tokensKept ? <p className="k-field-hint">The system keyring is not available: this session ends when Kavrin closes.</p> : null}
        {lastSyncError ? (
          <div className="k-banner k-sync-danger" data-testid="account-sync-error">
            {lastSyncError}
          </div>
        ) : null}
      </div>

      {!user.emailVerified ? (
        <Section title="Paste verification token" text="Prefer the link in the email. If you only have the token, paste it here.">
          <Field label="Token" htmlFor="k-verify-token">
            <Input
              id="k-verify-token"
              value={verifyToken}
              onChange={(e) => setVerifyToken(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && verifyToken.trim()) document.getElementById("k-verify-button")?.click();
              }}
            />
          </Field>
          <Button
            id="k-verify-button"
            disabled={busy === "verify" || !verifyToken.trim()}
            onClick={() =>
              void run("verify", async () => {
                await verifyEmail(verifyToken);
                setVerifyToken("");
                toast.success("Email verified");
                await refreshProfile();
              })
            }
          >
            Verify
          </Button>
        </Section>
      ) : null}

      <Section title="Change password" text="Other devices will have to sign in again. The vault on this device is re-wrapped automatically when protection is off." testId="account-password">
        <Field label="Current password" htmlFor="k-pw-current">
          <Input id="k-pw-current" data-testid="pw-current" type="password" autoComplete="current-password" value={pw.current} onChange={(e) => setPw({ ...pw, current: e.target.value })} />
        </Field>
        <Field label="New password" htmlFor="k-pw-new" hint="At least 10 characters">
          <Input id="k-pw-new" data-testid="pw-new" type="password" autoComplete="new-password" value={pw.next} onChange={(e) => setPw({ ...pw, next: e.target.value })} />
        </Field>
        <Field label="Confirm new password" htmlFor="k-pw-confirm">
          <Input id="k-pw-confirm" data-testid="pw-confirm" type="password" autoComplete="new-password" value={pw.confirm} onChange={(e) => setPw({ ...pw, confirm: e.target.value })} />
        </Field>
        <Button
          data-testid="pw-update"
          disabled={busy === "password" || !pw.current || pw.next.length < 10 || pw.next !== pw.confirm}
          onClick={() =>
            void run("password", async () => {
              await changePassword(pw.current, pw.next);
              setPw({ current: "", next: "", confirm: "" });
              toast.success("Password updated");
            })
          }
        >
          Update password
        </Button>
      </Section>

      <DeviceList />

      <Section title="Authenticator app" testId="account-totp">
        {user.totpEnabled ? (
          <>
            <p className="k-field-hint">Disable two-factor with your account password and a current code.</p>
            <Field label="Password" htmlFor="k-totp-pw">
              <Input id="k-totp-pw" type="password" value={disablePw} onChange={(e) => setDisablePw(e.target.value)} />
            </Field>
            <Field label="Authenticator code" htmlFor="k-totp-off-code">
              <Input id="k-totp-off-code" placeholder="123456" inputMode="numeric" value={code} onChange={(e) => setCode(e.target.value)} />
            </Field>
            <Button
              disabled={busy === "totp" || !disablePw || !code.trim()}
              onClick={() =>
                void run("totp", async () => {
                  await totpDisable(disablePw, code);
                  setDisablePw("");
                  setCode("");
                  toast.success("Two-factor authentication disabled");
                  await refreshProfile();
                })
              }
            >
              Disable 2FA
            </Button>
          </>
        ) : setup ? (
          <>
            <p className="k-field-hint">Scan this code in your authenticator, then enter a code to confirm.</p>
            <TotpQr url={setup.otpauthUrl} />
            <pre className="k-mono" data-testid="totp-secret" style={{ userSelect: "text" }}>
              {setup.secret}
            </pre>
            <Field label="Authenticator code" htmlFor="k-totp-code">
              <Input id="k-totp-code" data-testid="totp-code" placeholder="123456" inputMode="numeric" value={code} onChange={(e) => setCode(e.target.value)} />
            </Field>
            <div style={{ display: "flex", gap: 8 }}>
              <Button onClick={() => setSetup(null)}>Cancel</Button>
              <Button
                variant="primary"
                data-testid="totp-enable"
                disabled={busy === "totp" || !code.trim()}
                onClick={() =>
                  void run("totp", async () => {
                    await totpEnable(code);
                    setSetup(null);
                    setCode("");
                    toast.success("Two-factor authentication enabled");
                    await refreshProfile();
                  })
                }
              >
                Enable
              </Button>
            </div>
          </>
        ) : (
          <Button
            data-testid="totp-setup"
            disabled={busy === "totp"}
            onClick={() =>
              void run("totp", async () => {
                setSetup(await totpSetup());
                setCode("");
              })
            }
          >
            Set up 2FA
          </Button>
        )}
      </Section>

      <Section title="Export inventory" text="Download a JSON bundle of your folders, servers and snippets. Credentials stay as ciphertext.">
        <Button data-testid="export-inventory" disabled={busy === "export"} onClick={() => void run("export", exportInventory)}>
          Export now
        </Button>
      </Section>

      <Section title="Audit log" text="Connection history recorded while signed in. Export as CSV for team review.">
        <Button data-testid="export-audit" disabled={busy === "audit"} onClick={() => void run("audit", () => exportAudit())}>
          Download CSV
        </Button>
      </Section>
    </div>
  );
}
