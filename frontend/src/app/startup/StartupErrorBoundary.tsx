// Shows the error screen when rendering the application fails.
import { Component, type ErrorInfo, type ReactNode } from "react";

import { ErrorScreen } from "./StartupScreens";

type Props = { children: ReactNode; onError: (error: unknown) => void };

export class StartupErrorBoundary extends Component<Props, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  componentDidCatch(error: unknown, _info: ErrorInfo) {
    this.props.onError(error);
  }

  render() {
    return this.state.error ? <ErrorScreen error={this.state.error} /> : this.props.children;
  }
}
