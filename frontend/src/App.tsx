// The application inside the desktop frame: its screens by route. The first
// screen follows the sign-in state; screens of their own replace the
// placeholders as they are built.
import { Route, Routes } from "react-router-dom";

import { AccountBlockedScreen } from "./auth/AccountBlockedScreen";
import { useAuth } from "./auth/AuthProvider";

export function LoadingScreen() {
  return (
    <main className="vl-loading-screen" data-screen="loading">
      Загрузка…
    </main>
  );
}

function FirstScreen() {
  const { isInitializing, isAuthed, blockedState, clearBlockedState, user } = useAuth();
  if (isInitializing) return <LoadingScreen />;
  if (blockedState) return <AccountBlockedScreen reason={blockedState.reason} onReset={clearBlockedState} />;
  if (isAuthed) {
    const name = String(user?.nickname ?? user?.login ?? user?.id ?? "");
    return (
      <main className="vl-first-screen" data-screen="signed-in">
        <h1 className="vl-first-screen-title">Velmora</h1>
        <p className="vl-first-screen-text">Вы вошли как {name}.</p>
      </main>
    );
  }
  return (
    <main className="vl-first-screen" data-screen="signed-out">
      <h1 className="vl-first-screen-title">Velmora</h1>
      <p className="vl-first-screen-text">Нужно войти в аккаунт, чтобы продолжить.</p>
    </main>
  );
}

export default function App() {
  return (
    <Routes>
      <Route path="*" element={<FirstScreen />} />
    </Routes>
  );
}
