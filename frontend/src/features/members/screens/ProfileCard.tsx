// A member's profile card: banner, name, status, roles and the message and
// friend actions.
import { useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";

import { useAuth } from "../../../service/session/authContext";
import { useOptionalDmWorkspace } from "../../../service/workspace/dmWorkspace";
import { serviceFailureText } from "../../../service/api/failureText";
import { directMessageLimitText } from "../../../lib/accountAge";
import { profileCard } from "../api";
import { BANNER_LABELS, bannerTheme } from "../../../ui/avatar/bannerTheme";
import { cardRoles, cardStatusLabel } from "../memberGroups";
import { parseMemberRole, type MemberRole } from "../../../service/community/members";
import { Avatar } from "../../../ui/avatar/Avatar";
import { text } from "../../../lib/decode";

export function ProfileCard(props: { serverId: string; userId: string; fallbackNickname: string; fallbackRoles: MemberRole[]; onClose: () => void }) {
  const { serverId, userId } = props;
  const navigate = useNavigate();
  const { user } = useAuth();
  const workspace = useOptionalDmWorkspace();
  const [card, setCard] = useState<Record<string, unknown> | null>(null);
  const [error, setError] = useState("");
  const [friendState, setFriendState] = useState<"" | "sending" | "friend" | "sent">("");

  useEffect(() => {
    let alive = true;
    setCard(null);
    setError("");
    profileCard(serverId, userId).then(
      (answer) => alive && setCard(answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {}),
      (e) => alive && setError(serviceFailureText(e, "Не удалось загрузить пользователя")),
    );
    return () => {
      alive = false;
    };
  }, [serverId, userId]);

  if (error) return <div className="vl-profile-card" data-part="profile-card">{error}</div>;
  if (!card) return <div className="vl-profile-card" data-part="profile-card">Загрузка карточки…</div>;

  const nickname = text(card.nickname) || props.fallbackNickname || "Пользователь";
  const full = [text(card.first_name), text(card.last_name)].filter(Boolean).join(" ");
  const badge = card.project_support_badge as { active?: boolean; label?: string } | undefined;
  const roles = cardRoles(Array.isArray(card.roles) ? card.roles.map(parseMemberRole).filter((r): r is MemberRole => !!r) : [], props.fallbackRoles);
  const emoji = text(card.custom_status_emoji);
  const statusText = text(card.custom_status_text);
  const relation = workspace?.getFriendRelationStatus(userId) ?? "none";
  const isSelf = String(user?.id ?? "") === userId;
  const friend = card.is_friend === true || relation === "friend" || friendState === "friend";
  const sent = relation === "outgoing" || friendState === "sent";
  const dmLimit = directMessageLimitText(user as { created_at?: unknown } | null, Date.now());

  const befriend = async () => {
    if (!workspace) return;
    setFriendState("sending");
    try {
      const result = await workspace.sendFriendRequest(userId);
      setFriendState(result === "auto_accepted" || result === "already_friends" ? "friend" : "sent");
    } catch {
      setFriendState("");
    }
  };

  return (
    <div className="vl-profile-card" data-part="profile-card" data-user-id={userId}>
      <div className={`vl-banner vl-banner-${bannerTheme(card.profile_banner_theme)}`} title={BANNER_LABELS[bannerTheme(card.profile_banner_theme)]} />
      <Avatar url={text(card.avatar_url)} name={full} nickname={nickname} size={64} />
      <strong className="vl-card-name">{nickname}</strong>
      {full ? <div className="vl-card-full">{full}</div> : null}
      {badge?.active && badge.label ? <div className="vl-card-badge">{badge.label}</div> : null}
      <div className="vl-card-status" data-field="status">
        {cardStatusLabel(text(card.status) || "offline")}
      </div>
      {emoji || statusText ? (
        <div className="vl-card-custom">
          {emoji || "✨"} {statusText || "Без текста статуса"}
        </div>
      ) : null}
      <ul className="vl-card-roles">
        {roles.map((r) => (
          <li key={r.id} style={{ color: r.color || undefined }}>
            {r.name}
          </li>
        ))}
      </ul>
      <div className="vl-card-actions">
        {card.can_message === true ? (
          <button
            type="button"
            onClick={() => {
              props.onClose();
              navigate(`/dm/${encodeURIComponent(userId)}`);
            }}
          >
            Написать
          </button>
        ) : null}
        {!isSelf && friend ? <span>В друзьях</span> : null}
        {!isSelf && !friend && sent ? <span>Запрос отправлен</span> : null}
        {!isSelf && !friend && !sent ? (
          <button type="button" disabled={friendState === "sending"} onClick={() => void befriend()}>
            {friendState === "sending" ? "..." : "В друзья"}
          </button>
        ) : null}
      </div>
      {card.can_message === true && dmLimit ? <p className="vl-note">{dmLimit}</p> : null}
    </div>
  );
}
