// Where the user signs in to the cloud account, registers, passes the two-factor step, resets a
// forgotten password, signs out (keeping or erasing this computer's copy) and manages the account.

import { useEffect, useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Placeholder, Spinner } from "@/components/ui/controls";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { errorText, isAuthSessionError, isConnectivityFailure, NOT_CONFIGURED } from "@/lib/api";
import { apiUrlSetting } from "@/lib/product";
import { askConfirm } from "@/stores/prompts";
import { useInventoryStore } from "@/stores/inventory";
import { vault } from "@/features/vault";
import { isSyncing, syncNow, whenSyncIdle } from "@/features/sync/engine";
import {
  completeMfaLogin,
  confirmPasswordReset,
  eraseLocalDeviceData,
  forgetMfaChallenge,
  login,
  logout,
  refreshProfile,
  register,
  requestPasswordReset,
} from "@/features/sync/session";
import { AuthPanel, type AuthForm, type AuthMode } from "./AuthPanel";
import { useAuthStore } from "./persisted";
import { SignedInAccount } from "./SignedInAccount";
import "./account.css";

const EMPTY: AuthForm = { email: "", password: "", displayName: "", code: "", resetToken: "", newPassword: "", confirmPassword: "" };

const HEAD: Record<string, [string, string]> = {
  finishing: ["Signing in", "This usually takes a few seconds."],
  signOut: ["Sign out?", "Your cloud account is not changed."],
  signedIn: ["Your account", "Your server list is encrypted before it leaves this device."],
  mfa: ["Two-factor authentication", "Enter the 6-digit code from your authenticator app."],
  forgot: ["Reset password", "We will email a link. The same message is sent only if the address has an account."],
  reset: ["Choose a new password", "Open the email link, or paste the token here."],
  login: ["Sync across devices", "Sign in to keep the same server list on every machine. Credentials stay encrypted with your master password."],
};

const PRIMARY: Record<AuthMode, string> = { register: "Sign up", forgot: "Send reset link", reset: "Set new password", mfa: "Verify", login: "Sign in" };

/** Whether this build has a cloud service to sign in to (null while it is asked). */
function useCloudConfigured(): boolean | null {
  const [configured, setConfigured] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    void apiUrlSetting().then((url) => live && setConfigured(url !== ""));
    return () => {
      live = false;
    };
  }, []);
  return configured;
}

export function ResetLocalDataButton({ onDone }: { onDone?: () => void }) {
  const [running, setRunning] = useState(false);
  return (
    <Button
      variant="danger"
      data-testid="reset-local-data"
      disabled={running}
      onClick={async () => {
        const ok = await askConfirm({
          title: "Reset local data?",
          description: "Servers, snippets, the vault and AI chats on this computer will be deleted. Your cloud account is not changed.",
          confirmLabel: "Reset data",
          destructive: true,
        });
        if (!ok) return;
        setRunning(true);
        try {
          await eraseLocalDeviceData();
          toast.success("This device was reset");
          onDone?.();
        } catch (e) {
          toast.error("Could not reset this device", { description: errorText(e) });
        } finally {
          setRunning(false);
        }
      }}
    >
      {running ? <Spinner size={12} /> : null}
      Reset local data
    </Button>
  );
}

export function AccountDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const signedIn = useAuthStore((s) => !!s.tokens);
  const configured = useCloudConfigured();
  const [mode, setMode] = useState<AuthMode>("login");
  const [form, setForm] = useState<AuthForm>(EMPTY);
  const [mfaToken, setMfaToken] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [signOutView, setSignOutView] = useState(false);
  const [signOutChoice, setSignOutChoice] = useState<"keep" | "erase" | null>(null);
  const [hold, setHold] = useState(false);
  const finishing = (busy && signedIn) || hold;

  useEffect(() => {
    if (open) setHold(false);
  }, [open]);

  useEffect(() => {
    if (!open || !signedIn || busy || hold) return;
    refreshProfile().catch((e) => {
      if (!isConnectivityFailure(e) && !isAuthSessionError(e)) toast.error("Could not refresh your account", { description: errorText(e) });
    });
  }, [open, signedIn, busy, hold]);

  const set = (field: keyof AuthForm, value: string) => setForm((f) => ({ ...f, [field]: value }));

  /** The session has started; `failure` is what failed after its tokens were set, if anything did. */
  const finishSignIn = async (failure: unknown = null) => {
    try {
      if (failure !== null) throw failure;
      await vault.pullParameters();
      // The tokens' arrival started a run: its outcome is the sign-in's, so it is waited for rather
      // than reported as done while it still runs.
      if (isSyncing()) await whenSyncIdle();
      else await syncNow();
      const failed = useInventoryStore.getState().lastSyncError;
      if (failed) throw new Error(failed);
      toast.success("Signed in");
    } catch (e) {
      toast.error("Signed in, but sync did not finish", { description: errorText(e) });
    }
    setForm((f) => ({ ...f, password: "", code: "" }));
    setMfaToken(null);
    setMode("login");
    setHold(true);
    onOpenChange(false);
  };

  const submit = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      if (mode === "forgot") {
        await requestPasswordReset(form.email);
        toast.success("Check your inbox", { description: "If that email has an account, a reset link is on its way." });
        setMode("reset");
      } else if (mode === "reset") {
        if (form.newPassword !== form.confirmPassword) {
          setError("Passwords do not match.");
        } else {
          await confirmPasswordReset(form.resetToken, form.newPassword);
          toast.success("Password updated", { description: "Sign in with your new password." });
          setForm((f) => ({ ...f, resetToken: "", newPassword: "", confirmPassword: "" }));
          setMode("login");
        }
      } else if (mode === "mfa") {
        if (!mfaToken) {
          setError("MFA challenge expired. Sign in again.");
        } else {
          await completeMfaLogin(mfaToken, form.code.trim());
          await finishSignIn();
        }
      } else if (mode === "login") {
        const challenge = await login(form.email.trim(), form.password);
        if (challenge) {
          setMfaToken(challenge);
          setMode("mfa");
        } else {
          await finishSignIn();
        }
      } else {
        await register(form.email.trim(), form.password, form.displayName.trim());
        await finishSignIn();
      }
    } catch (e) {
      // Signed in already (a later step failed): the form is gone, so the failure is told as a message.
      if (useAuthStore.getState().tokens) await finishSignIn(e);
      else setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const back = () => {
    setError(null);
    if (mode === "mfa") {
      setMfaToken(null);
      forgetMfaChallenge();
      setForm((f) => ({ ...f, code: "" }));
      setMode("login");
    } else if (mode === "forgot" || mode === "reset") setMode("login");
    else setMode(mode === "login" ? "register" : "login");
  };

  const signOut = async (choice: "keep" | "erase") => {
    setSignOutChoice(choice);
    try {
      await logout();
      if (choice === "erase") {
        await eraseLocalDeviceData();
        toast.success("Signed out", { description: "The local copy was erased from this device." });
      } else {
        toast.success("Signed out");
      }
      setSignOutView(false);
      onOpenChange(false);
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setSignOutChoice(null);
    }
  };

  const state = finishing ? "finishing" : signedIn ? (signOutView ? "signOut" : "signedIn") : mode === "register" ? "login" : mode;
  const [title, description] = HEAD[state]!;
  const change = (next: boolean) => {
    if (next) return onOpenChange(true);
    if (finishing || signOutChoice) return;
    if (signOutView) return setSignOutView(false);
    onOpenChange(false);
  };

  let body;
  let footer = null;
  if (finishing) {
    body = (
      <div role="status" aria-label="Loading your servers" data-testid="account-finishing" style={{ display: "flex", flexDirection: "column", gap: 8 }}>
        <Spinner />
        <div>Loading your servers</div>
        <div className="k-field-hint">Decrypting the vault and syncing this device.</div>
        <Placeholder rows={4} />
      </div>
    );
  } else if (signedIn && signOutView) {
    body = <p>Keep servers, snippets, the vault and AI chats on this computer, or erase them. They are removed automatically if a different account signs in here.</p>;
    footer = (
      <>
        <Button disabled={!!signOutChoice} onClick={() => setSignOutView(false)}>
          Cancel
        </Button>
        <Button disabled={!!signOutChoice} onClick={() => void signOut("keep")} data-testid="signout-keep">
          {signOutChoice === "keep" ? <Spinner size={12} /> : null}
          Keep data
        </Button>
        <Button variant="danger" disabled={!!signOutChoice} onClick={() => void signOut("erase")} data-testid="signout-erase">
          {signOutChoice === "erase" ? <Spinner size={12} /> : null}
          Erase data
        </Button>
      </>
    );
  } else if (signedIn) {
    body = <SignedInAccount />;
    footer = (
      <>
        <Button onClick={() => setSignOutView(true)} data-testid="account-signout">
          Sign out
        </Button>
        <Button variant="primary" onClick={() => onOpenChange(false)}>
          Done
        </Button>
      </>
    );
  } else if (configured === false) {
    body = (
      <p className="k-field-hint" data-testid="account-not-configured">
        {NOT_CONFIGURED} Kavrin works fully on this computer without an account.
      </p>
    );
  } else {
    body = (
      <>
        <AuthPanel mode={mode} form={form} set={set} error={error} onSubmit={() => void submit()} onForgot={() => setMode("forgot")} onHaveToken={() => setMode("reset")} />
        {mode === "login" || mode === "register" ? (
          <div className="k-account-reset">
            <p className="k-field-hint">This computer keeps servers even without an account. Reset wipes that local copy.</p>
            <ResetLocalDataButton onDone={() => onOpenChange(false)} />
          </div>
        ) : null}
      </>
    );
    footer = (
      <>
        <Button variant="ghost" onClick={back} data-testid="auth-secondary">
          {mode === "mfa" || mode === "forgot" || mode === "reset" ? "Back" : mode === "login" ? "Create an account" : "I already have an account"}
        </Button>
        <Button variant="primary" disabled={busy} onClick={() => void submit()} data-testid="auth-submit">
          {busy ? <Spinner size={12} /> : null}
          {PRIMARY[mode]}
        </Button>
      </>
    );
  }

  return (
    <Dialog open={open} onOpenChange={change}>
      <DialogContent title={title} description={description} width={signedIn && !finishing && !signOutView ? "md" : "sm"} footer={footer} testId="account-dialog">
        {body}
      </DialogContent>
    </Dialog>
  );
}
