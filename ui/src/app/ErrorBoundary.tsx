import { Component, type ErrorInfo, type ReactNode } from "react";
import { PromptHost } from "@/components/ui/PromptHost";

interface State {
  error: Error | null;
}

/** Replaces the window with an error screen when rendering fails below it. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error("render failed", error, info.componentStack);
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="k-error-screen" role="alert" data-testid="error-screen">
        <h1>Something went wrong</h1>
        <pre data-selectable>{this.state.error.message}</pre>
        <button type="button" className="k-btn k-btn-primary k-btn-md" onClick={() => window.location.reload()}>
          Reload
        </button>
        <PromptHost />
      </div>
    );
  }
}
