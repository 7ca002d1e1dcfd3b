// Route guards: pages for signed-out users only, and pages that need a
// signed-in user. A blocked account sees its notice on both.
import type { ReactNode } from "react";
import { Navigate } from "react-router-dom";

import { AccountBlockedScreen } from "../features/auth";
import { useAuth } from "../service/session/authContext";

export function LoadingScreen() {
  return (
    <main className="vl-loading-screen" data-screen="loading">
      Загрузка…
    </main>
  );
}

export function SignedOutRoute({ children }: { children: ReactNode }) {
  const { isInitializing, isAuthed, blockedState, clearBlockedState } = useAuth();
  if (isInitializing) return <LoadingScreen />;
  if (blockedState) return <AccountBlockedScreen reason={blockedState.reason} onReset={clearBlockedState} />;
  if (isAuthed) return <Navigate to="/hub" replace />;
  return <>{children}</>;
}

export function SignedInRoute({ children }: { children: ReactNode }) {
  const { isInitializing, isAuthed, blockedState, clearBlockedState } = useAuth();
  if (isInitializing) return <LoadingScreen />;
  if (blockedState) return <AccountBlockedScreen reason={blockedState.reason} onReset={clearBlockedState} />;
  if (!isAuthed) return <Navigate to="/login" replace />;
  return <>{children}</>;
}
