// The page a personal invite link opens: the inviting user's card and
// "accept and open the chat".
import { useEffect, useState } from "react";
import { useNavigate, useParams } from "react-router-dom";

import { serviceFailureText } from "../../../service/api/failureText";
import { useOptionalDmWorkspace } from "../../../service/workspace/dmWorkspace";
import { friendStatusText } from "../../../lib/friendStatus";
import { acceptFriendInvite, friendInvitePreview } from "../api";
import { displayName, INVALID_INVITE_TEXT, inviteBackLabel, inviteCardLink } from "../friendsLogic";
import "./friends.css";

export function FriendInvitePage() {
  const { slug = "" } = useParams();
  const navigate = useNavigate();
  const workspace = useOptionalDmWorkspace();
  const trimmed = slug.trim();
  const [preview, setPreview] = useState<Record<string, unknown> | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [opened, setOpened] = useState<string | null>(null);
  useEffect(() => {
    if (!trimmed) return;
    let alive = true;
    setPreview(null);
    setError("");
    friendInvitePreview(trimmed).then(
      (a) => alive && setPreview((a && typeof a === "object" ? a : {}) as Record<string, unknown>),
      (e) => alive && setError(serviceFailureText(e, "Не удалось загрузить приглашение в друзья.")),
    );
    return () => {
      alive = false;
    };
  }, [trimmed]);
  const user = (preview?.user && typeof preview.user === "object" ? preview.user : preview) as Record<string, string> | null;
  const accept = async () => {
    setBusy(true);
    try {
      const answer = await acceptFriendInvite(trimmed);
      await workspace?.refreshAll();
      setOpened(user ? displayName(user) : "");
      if (answer?.id) navigate(`/dm/${encodeURIComponent(answer.id)}`);
    } catch {
      // Only the busy state ends.
    } finally {
      setBusy(false);
    }
  };
  return (
    <main className="vl-friend-invite" data-screen-part="friend-invite">
      <h1>Приглашение в друзья</h1>
      <p>Добавить пользователя в друзья</p>
      {!trimmed ? <p className="vl-error">{INVALID_INVITE_TEXT}</p> : null}
      {trimmed && !preview && !error ? <p className="vl-note">Загружаем приглашение...</p> : null}
      {error ? <p className="vl-error">{error}</p> : null}
      {user ? (
        <a className="vl-invite-card" href={inviteCardLink(window.location.origin, trimmed)} onClick={(e) => e.preventDefault()}>
          <strong>{displayName(user)}</strong>
          <span>{`@${user.nickname ?? ""} · ${friendStatusText(user.status ?? "")}`}</span>
        </a>
      ) : null}
      {user ? (
        <button type="button" className="vl-button-primary" disabled={busy} onClick={() => void accept()}>
          Принять и открыть чат
        </button>
      ) : null}
      <button type="button" className="vl-button" onClick={() => navigate("/friends")}>
        {inviteBackLabel(opened)}
      </button>
    </main>
  );
}
