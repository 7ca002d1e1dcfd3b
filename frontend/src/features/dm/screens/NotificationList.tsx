// The right column of the direct-message area: the unread notifications;
// a click marks one read and opens its route, the close mark only marks it.
import { type KeyboardEvent } from "react";
import { useNavigate } from "react-router-dom";

import { useDmWorkspace } from "../../../service/workspace/dmWorkspace";
import "./dm.css";

export function NotificationList() {
  const workspace = useDmWorkspace();
  const navigate = useNavigate();
  const markRead = (id: string) => workspace.markNotificationAsRead(id).catch(() => {});
  return (
    <aside className="vl-members vl-notifications" data-part="notification-list">
      <h3>Уведомления</h3>
      {workspace.notifications.length === 0 ? <p className="vl-dm-note">Новых уведомлений пока нет.</p> : null}
      <ul>
        {workspace.notifications.map((n) => (
          <li key={n.id} className="vl-notification" data-notification-id={n.id}>
            <button
              type="button"
              className="vl-notification-body"
              onClick={() => {
                void markRead(n.id);
                navigate(n.action.to);
              }}
            >
              {n.unread ? <span className="vl-notification-dot" aria-hidden="true" /> : null}
              <strong>{n.title}</strong>
              <span>{n.body}</span>
              <time>{n.at}</time>
              <span className="vl-notification-action">{n.action.label}</span>
            </button>
            <span
              role="button"
              tabIndex={0}
              className="vl-notification-close"
              title="Пометить как прочитанное"
              aria-label="Пометить как прочитанное"
              onClick={() => void markRead(n.id)}
              onKeyDown={(e: KeyboardEvent) => {
                if (e.key === "Enter" || e.key === " ") {
                  e.preventDefault();
                  void markRead(n.id);
                }
              }}
            >
              ×
            </span>
          </li>
        ))}
      </ul>
    </aside>
  );
}
