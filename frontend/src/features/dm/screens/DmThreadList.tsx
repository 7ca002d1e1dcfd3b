// The sidebar of the direct-message area: the friends link, the search over
// threads and the active threads of the workspace.
import { useMemo, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";

import { Avatar } from "../../../ui/avatar/Avatar";
import { messageTime } from "../../../ui/messages/grouping";
import { foldedText } from "../../../ui/messages/longText";
import { useDmWorkspace } from "../../../service/workspace/dmWorkspace";
import { routePeerId } from "../../../lib/dmRoute";
import { filterThreads } from "../dmChat";
import "./dm.css";

// A preview line shows no more of a long message than fits.
const PREVIEW_CHARS = 200;

export function DmThreadList() {
  const workspace = useDmWorkspace();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const openPeer = routePeerId(pathname);
  const [query, setQuery] = useState("");
  const shown = useMemo(() => filterThreads(workspace.threads, query), [workspace.threads, query]);
  return (
    <div className="vl-sidebar-tree vl-dm-list" data-part="dm-thread-list">
      <div className="vl-dm-friends-row">
        <button type="button" className={pathname.startsWith("/friends") ? "is-active" : ""} onClick={() => navigate("/friends")}>
          Друзья
        </button>
        <button type="button" name="add-friend-short" title="Добавить друга" onClick={() => navigate("/friends?compose=1")}>
          +
        </button>
      </div>
      <input
        type="search"
        name="dm-search"
        className="vl-dm-search"
        placeholder="Поиск по чатам и друзьям"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <div className="vl-dm-heading">
        <span>Активные чаты</span>
        <span data-field="thread-count">{shown.length}</span>
      </div>
      {workspace.loading ? <div className="vl-dm-note">Загружаем личные чаты...</div> : null}
      {!workspace.loading && shown.length === 0 ? <div className="vl-dm-note">Диалоги не найдены. Открой друзей и начни новый чат.</div> : null}
      <ul className="vl-dm-threads">
        {shown.map((t) => {
          const peerId = String(t.peer?.id ?? "");
          const nickname = String(t.peer?.nickname ?? "");
          const classes = ["vl-dm-thread"];
          if (peerId === openPeer) classes.push("is-open");
          if (workspace.recentThreadIds.includes(t.id)) classes.push("is-recent");
          return (
            <li key={t.id}>
              <button type="button" className={classes.join(" ")} data-peer-id={peerId} data-thread-id={t.id} onClick={() => navigate(`/dm/${encodeURIComponent(peerId)}`)}>
                <Avatar url={String(t.peer?.avatar_url ?? "")} name={nickname} nickname={nickname} size={32} />
                <span className="vl-dm-thread-text">
                  <strong>{nickname}</strong>
                  <small>{(t.last_message && (foldedText(t.last_message, PREVIEW_CHARS) ?? t.last_message)) || "Диалог создан. Можно начать разговор."}</small>
                </span>
                <time>{t.last_message_at ? messageTime(t.last_message_at) : ""}</time>
                {(t.unread_count ?? 0) > 0 ? <span className="vl-dm-unread" data-field="unread">{t.unread_count}</span> : null}
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
