// The signed-in part of the page: the direct-message workspace around the
// signed-in screens, and the home screen with the user's counters until the
// screens of their own replace it.
import { Outlet } from "react-router-dom";

import { useAuth } from "../auth/AuthProvider";
import { DmWorkspaceProvider, useDmWorkspace } from "./DmWorkspaceProvider";

export function SignedInWorkspace() {
  return (
    <DmWorkspaceProvider>
      <Outlet />
    </DmWorkspaceProvider>
  );
}

export function SignedInHome() {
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
