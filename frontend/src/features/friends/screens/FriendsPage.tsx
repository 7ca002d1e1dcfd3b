// The friends page: friends by filter, incoming requests, a friend's card,
// and the add-a-friend panel with search and the personal invite link.
import { useEffect, useRef, useState } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";

import { useAuth } from "../../../service/session/authContext";
import { useDmWorkspace } from "../../../service/workspace/dmWorkspace";
import type { Friend, UserRecord } from "../../../service/workspace/records";
import { directMessageLimitText } from "../../../lib/accountAge";
import { Avatar } from "../../../ui/avatar/Avatar";
import { bannerTheme } from "../../../ui/avatar/bannerTheme";
import { friendProfile } from "../api";
import {
  displayName,
  presenceLabel,
  readFriendsQuery,
  readRelation,
  relationAfterRequest,
  requestSourceLabel,
  searchPresenceLabel,
  searchResultButton,
  SEARCH_HINT_BEFORE,
  SEARCH_HINT_EMPTY_TEXT,
  SEARCH_HINT_NOTHING,
  visibleFriends,
  type FriendFilter,
  type Relation,
} from "../friendsLogic";
import "./friends.css";

const LINK_COPIED_MS = 1800;
const cardCache = new Map<string, Promise<unknown>>();

function FriendCard({ friend, onClose }: { friend: Friend; onClose: () => void }) {
  const navigate = useNavigate();
  const [profile, setProfile] = useState<Record<string, unknown> | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let alive = true;
    let p = cardCache.get(friend.userId);
    if (!p) {
      p = friendProfile(friend.userId);
      p.catch(() => cardCache.delete(friend.userId));
      cardCache.set(friend.userId, p);
    }
    p.then(
      (a) => alive && setProfile(((a as Record<string, unknown>)?.profile ?? a) as Record<string, unknown>),
      () => alive && setError("Не удалось загрузить карточку"),
    );
    return () => {
      alive = false;
    };
  }, [friend.userId]);
  const s = (k: string) => (typeof profile?.[k] === "string" ? (profile[k] as string) : "");
  const badge = profile?.project_support_badge as { active?: boolean; label?: string } | undefined;
  const name = profile ? displayName({ first_name: s("first_name"), last_name: s("last_name"), nickname: s("nickname") }) || friend.name : friend.name;
  return (
    <div className="vl-friend-card" data-part="friend-card">
      {error ? <p className="vl-error">{error}</p> : null}
      <div className={`vl-banner vl-banner-${bannerTheme(profile?.profile_banner_theme)}`} />
      <Avatar url={s("avatar_url") || friend.avatarUrl || ""} name={name} nickname={friend.nickname} size={56} />
      <strong>{name}</strong>
      <span>@{s("nickname") || friend.nickname}</span>
      {badge?.active && badge.label ? <span className="vl-card-badge">{badge.label}</span> : null}
      <span>{presenceLabel(s("status") || friend.status)}</span>
      {s("custom_status_emoji") || s("custom_status_text") ? (
        <span>
          {s("custom_status_emoji") || "✨"} {s("custom_status_text") || "Без текста статуса"}
        </span>
      ) : null}
      <div className="vl-card-actions">
        <button
          type="button"
          onClick={() => {
            onClose();
            navigate(`/dm/${encodeURIComponent(friend.userId)}`);
          }}
        >
          Написать
        </button>
        <span>В друзьях</span>
      </div>
    </div>
  );
}

function AddPanel() {
  const workspace = useDmWorkspace();
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<Array<UserRecord & { relation: Relation; presence_status?: string }> | null>(null);
  const [hint, setHint] = useState(SEARCH_HINT_BEFORE);
  const [searching, setSearching] = useState(false);
  const [sending, setSending] = useState("");
  const [copied, setCopied] = useState(false);
  // Only the latest search's answer counts.
  const searchSeq = useRef(0);
  const search = async () => {
    const text = query.trim();
    const seq = ++searchSeq.current;
    if (!text) {
      setResults(null);
      setSearching(false);
      setHint(SEARCH_HINT_EMPTY_TEXT);
      return;
    }
    setSearching(true);
    try {
      const found = await workspace.searchUsers(text);
      if (seq !== searchSeq.current) return;
      const list = found.map((u) => {
        const raw = u as UserRecord & { relation_status?: unknown; presence_status?: string };
        return { ...raw, relation: readRelation(raw.relation_status) };
      });
      setResults(list);
      setHint(list.length === 0 ? SEARCH_HINT_NOTHING : "");
    } catch {
      // The list keeps its state.
    } finally {
      if (seq === searchSeq.current) setSearching(false);
    }
  };
  const request = async (userId: string) => {
    setSending(userId);
    try {
      const result = await workspace.sendFriendRequest(userId);
      setResults((list) => list?.map((u) => (u.id === userId ? { ...u, relation: relationAfterRequest(result) } : u)) ?? list);
    } catch {
      // Only the busy state ends.
    } finally {
      setSending("");
    }
  };
  return (
    <section className="vl-add-friend" data-part="add-friend">
      <h2>Добавить в друзья</h2>
      <label>
        Поиск по никнейму
        <input
          name="friend_search"
          value={query}
          placeholder="Например, player2"
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void search();
          }}
        />
      </label>
      <button type="button" name="friend-search" onClick={() => void search()}>
        Найти
      </button>
      <p className="vl-note">{searching ? "Ищем пользователей..." : hint}</p>
      {results?.map((u) => {
        const button = searchResultButton(u.relation, sending === u.id);
        return (
          <div key={u.id} className="vl-friend-row" data-user-id={u.id}>
            <Avatar url={u.avatar_url ?? ""} name={displayName(u)} nickname={u.nickname ?? ""} />
            <strong>{displayName(u)}</strong>
            <span>
              @{u.nickname} · {searchPresenceLabel(u.presence_status ?? u.status)}
            </span>
            <button type="button" disabled={button.disabled} onClick={() => void request(u.id)}>
              {button.label}
            </button>
          </div>
        );
      })}
      <div className="vl-invite-card" data-invite="self">
        <div className="vl-invite-kind">Ссылка на добавление</div>
        <strong>Поделиться ссылкой</strong>
        <span>Готово к отправке</span>
        <code data-field="invite-link">{workspace.inviteLink}</code>
        <button
          type="button"
          name="copy-invite"
          onClick={() =>
            navigator.clipboard.writeText(workspace.inviteLink).then(
              () => {
                setCopied(true);
                setTimeout(() => setCopied(false), LINK_COPIED_MS);
              },
              () => undefined,
            )
          }
        >
          {copied ? "Ссылка скопирована" : "Скопировать ссылку"}
        </button>
        <p className="vl-note">Ссылку можно отправить в личные сообщения или в чат сервера — там она покажется карточкой.</p>
      </div>
    </section>
  );
}

export function FriendsPage() {
  const workspace = useDmWorkspace();
  const { user } = useAuth();
  const navigate = useNavigate();
  const [query] = useSearchParams();
  const [openCard, setOpenCard] = useState("");
  const listRef = useRef<HTMLDivElement>(null);
  const incoming = workspace.incomingRequests.length;
  const filter = workspace.friendFilter as FriendFilter;

  useEffect(() => {
    const decision = readFriendsQuery(query, filter, incoming);
    if (decision.filter) workspace.setFriendFilter(decision.filter);
    if (decision.composerOpen && !workspace.composerOpen) workspace.openComposer();
    if (!decision.composerOpen && workspace.composerOpen) workspace.closeComposer();
  }, [query, filter, incoming, workspace]);

  useEffect(() => {
    if (!openCard) return;
    const onDown = (e: PointerEvent) => {
      const target = e.target as HTMLElement;
      if (!target.closest(".vl-friend-card") && !target.closest("[data-card-trigger]")) setOpenCard("");
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpenCard("");
    document.addEventListener("pointerdown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [openCard]);

  if (workspace.composerOpen) return <AddPanel />;
  const dmLimit = directMessageLimitText(user as { created_at?: unknown } | null, Date.now());
  return (
    <section className="vl-friends" data-screen-part="friends" data-filter={filter} ref={listRef}>
      {workspace.loading ? <p className="vl-note">Загружаем друзей...</p> : null}
      {filter === "pending" ? (
        incoming === 0 ? (
          <p className="vl-note">Входящих заявок пока нет.</p>
        ) : (
          workspace.incomingRequests.map((r) => (
            <div key={r.id} className="vl-friend-row" data-user-id={r.userId}>
              <Avatar url={r.profile.avatarUrl ?? ""} name={r.profile.name} nickname={r.profile.nickname} />
              <strong>{r.profile.name}</strong>
              <span>
                @{r.profile.nickname} · {r.message}
              </span>
              <span>
                {r.at} · {requestSourceLabel(r.source)}
              </span>
              <button type="button" onClick={() => void workspace.acceptRequest(r.userId)}>
                Принять
              </button>
              <button type="button" onClick={() => void workspace.declineRequest(r.userId)}>
                Отклонить
              </button>
            </div>
          ))
        )
      ) : (
        (() => {
          const shown = visibleFriends(workspace.friends, filter);
          if (shown.length === 0) return <p className="vl-note">По этому фильтру друзей пока нет.</p>;
          return shown.map((f) => (
            <div key={f.userId} className="vl-friend-row" data-user-id={f.userId}>
              <button type="button" className="vl-friend-open" data-card-trigger onClick={() => setOpenCard((o) => (o === f.userId ? "" : f.userId))}>
                <Avatar url={f.avatarUrl ?? ""} name={f.name} nickname={f.nickname} />
                <strong>{f.name}</strong>
                <span>@{f.nickname}</span>
              </button>
              {f.since ? <span>Дружба с {f.since}</span> : null}
              {f.about ? <span>{f.about}</span> : null}
              {f.note ? <span data-field="friend-note">{f.note}</span> : null}
              <button type="button" onClick={() => navigate(`/dm/${encodeURIComponent(f.userId)}`)}>
                Написать
              </button>
              {dmLimit ? <span className="vl-note">{dmLimit}</span> : null}
              <button type="button" onClick={() => void workspace.deleteFriend(f.userId)}>
                Удалить
              </button>
              {openCard === f.userId ? <FriendCard friend={f} onClose={() => setOpenCard("")} /> : null}
            </div>
          ));
        })()
      )}
    </section>
  );
}
