// A toast for each new live notification, outside the friends and
// direct-message pages; each notification shows at most once.
import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";

import { useDmWorkspace } from "../../../service/workspace/dmWorkspace";
import type { NotificationItem } from "../../../service/workspace/records";
import { playTone } from "../../../lib/tones";
import { readVoicePrefs } from "../../../service/voice/voicePrefs";

const TOAST_MS = 4500;

export function NotificationToast() {
  const workspace = useDmWorkspace();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const seen = useRef(new Set<string>());
  const [shown, setShown] = useState<NotificationItem | null>(null);
  const latest = workspace.lastRealtimeNotification;
  useEffect(() => {
    if (!latest || seen.current.has(latest.id)) return;
    seen.current.add(latest.id);
    if (pathname === "/friends" || pathname.startsWith("/friends/") || pathname.startsWith("/dm/")) return;
    setShown(latest);
    if (latest.kind !== "friend_request" && readVoicePrefs().dmNotificationSoundEnabled) playTone("dm-notification");
  }, [latest, pathname]);
  useEffect(() => {
    if (!shown) return;
    const t = setTimeout(() => setShown((s) => (s === shown ? null : s)), TOAST_MS);
    return () => clearTimeout(t);
  }, [shown]);
  if (!shown) return null;
  return (
    <div className="vl-toast" role="status" data-part="notification-toast">
      <strong>Новое уведомление</strong>
      <div>{shown.title}</div>
      <div>{shown.body}</div>
      <time>{shown.at}</time>
      <button
        type="button"
        onClick={() => {
          setShown(null);
          navigate(shown.action.to);
        }}
      >
        {shown.action.label}
      </button>
      <button type="button" aria-label="Закрыть уведомление" onClick={() => setShown(null)}>
        ×
      </button>
    </div>
  );
}
