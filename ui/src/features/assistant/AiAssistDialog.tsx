// The one-shot assist dialog: explains terminal output or drafts an nginx server block, and can hand
// the draft back to the form that opened it.

import { useEffect, useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Spinner, Textarea } from "@/components/ui/controls";
import { errorText } from "@/lib/api";
import { useAuthStore } from "@/features/account/persisted";
import { cloudBannerKind, noteCloudError, noteCloudSuccess, useCloudStore } from "@/features/sync/reachability";
import { useAiAssistStore } from "./assist";
import { draftNginxBlock, explainTerminalOutput } from "./cloud";
import { checkCanSend } from "./turn";
import "./assistant.css";

export function AiAssistDialog() {
  const { open, mode, context, onInsert, token, close } = useAiAssistStore();
  const signedIn = useAuthStore((s) => !!s.tokens);
  const cloud = useCloudStore();
  const pause = cloudBannerKind(signedIn, cloud.browserOnline, cloud.reachable);
  const [text, setText] = useState(context);
  const [result, setResult] = useState("");
  const [busy, setBusy] = useState(false);

  // A new opening starts fresh, even with the same text.
  useEffect(() => {
    setText(context);
    setResult("");
    setBusy(false);
  }, [mode, context, token]);

  const explain = mode === "explain";
  const ask = async () => {
    if (!checkCanSend()) return;
    if (!text.trim()) {
      toast.error(explain ? "No terminal output to explain" : "Describe the site");
      return;
    }
    setResult("");
    setBusy(true);
    try {
      const r = explain ? await explainTerminalOutput(text) : await draftNginxBlock(text);
      noteCloudSuccess();
      setResult(r.content);
    } catch (e) {
      noteCloudError(e);
      toast.error("AI request failed", { description: errorText(e) });
    } finally {
      setBusy(false);
    }
  };

  const foot = !signedIn
    ? "Sign in to use Kavrin AI."
    : pause === "offline"
      ? "You're offline — AI is paused until the network is back."
      : pause === "unreachable"
        ? "Kavrin Cloud is unreachable — AI is paused."
        : null;

  return (
    <Dialog open={open} onOpenChange={(o) => !o && close()}>
      <DialogContent
        title={explain ? "Explain terminal output" : "Draft Nginx block"}
        width="lg"
        testId="ai-assist-dialog"
        footer={
          <>
            {foot ? <span className="k-ai-assist-foot">{foot}</span> : null}
            <Button variant="secondary" onClick={close}>
              Close
            </Button>
            <Button variant="primary" disabled={busy || pause !== null} onClick={() => void ask()} data-testid="ai-assist-ask">
              {busy ? (
                <>
                  <Spinner size={12} /> Thinking…
                </>
              ) : (
                "Ask"
              )}
            </Button>
          </>
        }
      >
        <p className="k-form-note">
          This request runs through Kavrin Cloud and uses your account&apos;s AI quota. Credentials and vault secrets are never included automatically.
        </p>
        <Field label={explain ? "Terminal output" : "What should the site do?"} htmlFor="ai-assist-text">
          <Textarea id="ai-assist-text" className="k-mono" rows={explain ? 10 : 4} value={text} onChange={(e) => setText(e.target.value)} data-testid="ai-assist-text" />
        </Field>
        {result ? (
          <div className="k-ai-assist-result">
            <div className="k-label">Response</div>
            <pre className="k-ai-assist-reply" data-testid="ai-assist-result">
              {result}
            </pre>
            {onInsert ? (
              <Button
                variant="primary"
                size="sm"
                onClick={() => {
                  onInsert(result);
                  close();
                }}
              >
                Insert
              </Button>
            ) : null}
          </div>
        ) : null}
      </DialogContent>
    </Dialog>
  );
}
