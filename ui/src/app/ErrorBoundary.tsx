import { Component, type ErrorInfo, type ReactNode } from "react";
import { PromptHost } from "@/components/ui/PromptHost";
import { reportRenderError } from "@/features/errors/report";

interface State {
  error: Error | null;
}

/** Replaces the window with an error screen when rendering fails below it, and reports the failure. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error("render failed", error, info.componentStack);
    reportRenderError(error, info.componentStack ?? "");
  }

  render() {
    if (!this.state.error) return this.props.children;
    const message = this.state.error.message || "The window could not render.";
    return (
      <div className="k-error-screen" role="alert" data-testid="error-screen">
        <PromptHost />
        <h1>Kavrin hit a problem</h1>
        <p data-selectable>{`${message} The details were sent to Kavrin. Reload to continue.`}</p>
        <button type="button" className="k-btn k-btn-primary k-btn-md" onClick={() => window.location.reload()}>
          Reload
        </button>
      </div>
    );
  }
}
