// The application inside the desktop frame: its screens by route. Screens of
// their own replace the signed-in placeholder as they are built.
import { Navigate, Outlet, Route, Routes } from "react-router-dom";

import { useAuth } from "../features/auth/AuthProvider";
import { LoginPage } from "../features/auth/LoginPage";
import { RegisterPage } from "../features/auth/RegisterPage";
import { DmWorkspaceProvider, useDmWorkspace } from "../features/dm/DmWorkspaceProvider";
import { SignedInRoute, SignedOutRoute } from "./guards";

function SignedInLayout() {
  return (
    <SignedInRoute>
      <DmWorkspaceProvider>
        <Outlet />
      </DmWorkspaceProvider>
    </SignedInRoute>
  );
}

function SignedInHome() {
  const { user, logout } = useAuth();
  const workspace = useDmWorkspace();
  const name = String(user?.nickname ?? user?.login ?? user?.id ?? "");
  return (
    <main className="vl-first-screen" data-screen="signed-in">
      <h1 className="vl-first-screen-title">Velmora</h1>
      <p className="vl-first-screen-text">Вы вошли как {name}.</p>
      <dl
        className="vl-first-screen-counters"
        data-loading={workspace.loading ? "true" : "false"}
        data-unread-total={workspace.totalUnreadCount}
        data-unread-threads={workspace.threadUnreadCount}
        data-notifications={workspace.notificationsCount}
      >
        <dt>Непрочитанные сообщения</dt>
        <dd>{workspace.totalUnreadCount}</dd>
        <dt>Уведомления</dt>
        <dd>{workspace.notificationsCount}</dd>
      </dl>
      <button type="button" className="vl-button-primary" name="logout" onClick={logout}>
        Выйти
      </button>
    </main>
  );
}

export default function App() {
  return (
    <Routes>
      <Route
        path="/login"
        element={
          <SignedOutRoute>
            <LoginPage />
          </SignedOutRoute>
        }
      />
      <Route
        path="/register"
        element={
          <SignedOutRoute>
            <RegisterPage />
          </SignedOutRoute>
        }
      />
      <Route path="/" element={<SignedInLayout />}>
        <Route index element={<SignedInHome />} />
        <Route path="hub/*" element={<SignedInHome />} />
        <Route path="dm/:userId" element={<SignedInHome />} />
        <Route path="friends/*" element={<SignedInHome />} />
        <Route path="*" element={<Navigate to="/hub" replace />} />
      </Route>
    </Routes>
  );
}
