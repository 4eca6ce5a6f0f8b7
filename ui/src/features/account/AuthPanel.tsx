// The form fields of the signed-out modes of the account dialog.

import type { KeyboardEvent } from "react";
import { Button } from "@/components/ui/Button";
import { Field, Input } from "@/components/ui/controls";

export type AuthMode = "login" | "register" | "mfa" | "forgot" | "reset";

export interface AuthForm {
  email: string;
  password: string;
  displayName: string;
  code: string;
  resetToken: string;
  newPassword: string;
  confirmPassword: string;
}

export interface AuthPanelProps {
  mode: AuthMode;
  form: AuthForm;
  set: (field: keyof AuthForm, value: string) => void;
  error: string | null;
  onSubmit: () => void;
  onForgot: () => void;
  onHaveToken: () => void;
}

export function AuthPanel({ mode, form, set, error, onSubmit, onForgot, onHaveToken }: AuthPanelProps) {
  const enter = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      onSubmit();
    }
  };
  const field = (name: keyof AuthForm, label: string, opts: { type?: string; hint?: string; auto?: string; last?: boolean; placeholder?: string; numeric?: boolean } = {}) => (
    <Field label={label} htmlFor={`k-auth-${name}`} hint={opts.hint}>
      <Input
        id={`k-auth-${name}`}
        data-testid={`auth-${name}`}
        type={opts.type ?? "text"}
        value={form[name]}
        autoComplete={opts.auto}
        placeholder={opts.placeholder}
        inputMode={opts.numeric ? "numeric" : undefined}
        onChange={(e) => set(name, e.target.value)}
        onKeyDown={opts.last ? enter : undefined}
      />
    </Field>
  );
  return (
    <div className="k-auth-panel" style={{ display: "flex", flexDirection: "column", gap: 10 }} data-testid={`auth-panel-${mode}`}>
      {mode === "mfa" ? field("code", "Authenticator code", { auto: "one-time-code", placeholder: "123456", numeric: true, last: true }) : null}
      {mode === "forgot" ? (
        <>
          {field("email", "Email", { type: "email", auto: "email", last: true })}
          <Button variant="link" onClick={onHaveToken} data-testid="auth-have-token">
            I already have a token
          </Button>
        </>
      ) : null}
      {mode === "reset" ? (
        <>
          {field("resetToken", "Reset token", { hint: "From the email, if you did not open the link", auto: "one-time-code" })}
          {field("newPassword", "New password", { type: "password", hint: "At least 10 characters", auto: "new-password" })}
          {field("confirmPassword", "Confirm password", { type: "password", auto: "new-password", last: true })}
        </>
      ) : null}
      {mode === "login" || mode === "register" ? (
        <>
          {mode === "register" ? field("displayName", "Display name", { auto: "name" }) : null}
          {field("email", "Email", { type: "email", auto: "email" })}
          {field("password", "Password", {
            type: "password",
            hint: mode === "register" ? "At least 10 characters" : undefined,
            auto: mode === "login" ? "current-password" : "new-password",
            last: true,
          })}
          {mode === "login" ? (
            <Button variant="link" onClick={onForgot} data-testid="auth-forgot">
              Forgot password?
            </Button>
          ) : null}
        </>
      ) : null}
      {error ? (
        <div className="k-field-error" role="alert" data-testid="auth-error">
          {error}
        </div>
      ) : null}
    </div>
  );
}
