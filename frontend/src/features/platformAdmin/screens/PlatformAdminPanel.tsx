// The administration section of the user settings window, for staff: the
// service's load, pending applications, feedback, user and server blocks,
// message moderation and its journal.
import { useEffect, useState } from "react";

import { platformAdminCaller as caller } from "../api";
import {
  adminTime,
  blockUser,
  dashboard,
  loadPanel,
  messageResultMeta,
  moderateMessage,
  releaseServer,
  restrictServer,
  search,
  unblockUser,
  type ActionKey,
  type PanelData,
} from "../platformAdmin";
import "../../../ui/admin/admin.css";
import { idText } from "../../../lib/decode";

type Row = Record<string, unknown>;
const rows = (v: unknown[]): Row[] => v.filter((x): x is Row => !!x && typeof x === "object");

export function PlatformAdminPanel() {
  const [data, setData] = useState<PanelData | null>(null);
  const [error, setError] = useState("");
  const [success, setSuccess] = useState("");
  const [busy, setBusy] = useState<ActionKey | null>(null);
  const [userQuery, setUserQuery] = useState("");
  const [serverQuery, setServerQuery] = useState("");
  const [messageQuery, setMessageQuery] = useState("");
  const [users, setUsers] = useState<unknown[]>([]);
  const [servers, setServers] = useState<unknown[]>([]);
  const [messages, setMessages] = useState<unknown[]>([]);
  const [selectedUser, setSelectedUser] = useState<Row | null>(null);
  const [selectedServer, setSelectedServer] = useState<Row | null>(null);
  const [selectedMessage, setSelectedMessage] = useState<Row | null>(null);
  const [userReason, setUserReason] = useState("");
  const [serverReason, setServerReason] = useState("");
  const [messageReason, setMessageReason] = useState("");

  const refresh = async (refreshing: boolean) => {
    const result = await loadPanel(caller, { refreshing, searches: { users: userQuery, servers: serverQuery, messages: messageQuery } });
    if (!result.ok) {
      setError(result.error);
      return;
    }
    setError("");
    setData(result.data);
    setUsers(result.data.users);
    setServers(result.data.servers);
    setMessages(result.data.messages);
  };
  useEffect(() => {
    void refresh(false);
  }, []);

  if (!data) {
    return (
      <section className="vl-admin-section" data-panel="platform-admin" data-state={error ? "failed" : "loading"}>
        {error ? (
          <>
            <p className="vl-admin-error" data-line="error" data-block="platform-admin">{error}</p>
            <button
              type="button"
              name="admin-refresh"
              onClick={() => {
                setError("");
                void refresh(false);
              }}
            >
              Обновить
            </button>
          </>
        ) : (
          <p>Загружаем admin-раздел…</p>
        )}
      </section>
    );
  }

  const run = async (key: ActionKey, action: () => Promise<{ ok: true; message: string } | { ok: false; error: string | null }>, after: () => Promise<void>) => {
    setBusy(key);
    setError("");
    setSuccess("");
    const result = await action();
    setBusy(null);
    if (!result.ok) {
      if (result.error) setError(result.error);
      return false;
    }
    setSuccess(result.message);
    await after();
    await refresh(true);
    return true;
  };

  const d = dashboard(data.summary);
  const s = data.summary;
  return (
    <section className="vl-admin-section" data-panel="platform-admin" data-state="ready">
      <div className="vl-admin-row">
        <span className="vl-admin-grow" />
        <button
          type="button"
          name="admin-refresh"
          onClick={() => {
            setSuccess("");
            void refresh(true);
          }}
        >
          Обновить
        </button>
      </div>
      {busy ? <p className="vl-admin-hint">Применяем административное действие…</p> : null}
      {error ? <p className="vl-admin-error" data-line="error" data-block="platform-admin">{error}</p> : null}
      {success ? <p className="vl-admin-success" data-line="success" data-block="platform-admin">{success}</p> : null}

      <div className="vl-admin-cards">
        <div className="vl-admin-card-block" data-tone={d.database.level.tone} data-metric="database">
          <h3>Нагрузка на базу данных</h3>
          <p>{d.database.usage}</p>
          <strong data-level>{d.database.level.label}</strong>
          <p className="vl-admin-hint">Занято {d.database.text} доступного пула подключений к БД.</p>
        </div>
        <div className="vl-admin-card-block" data-tone={d.queue.tone} data-metric="queue">
          <h3>Очередь на модерацию</h3>
          <p>{s.pendingApplications}</p>
          <strong data-level>{d.queue.label}</strong>
        </div>
        <div className="vl-admin-card-block" data-tone={d.voice.level.tone} data-metric="voice">
          <h3>Голосовая активность</h3>
          <p>{s.voicePresence}</p>
          <strong data-level>{d.voice.level.label}</strong>
        </div>
      </div>
      <div className="vl-admin-card-block">
        <strong>Для информации!</strong>
        <p>Нагрузка: Низкая до 60%, средняя от 60% до 84%, высокая от 85% и выше.</p>
        <p>Очередь модерации: Под контролем до 2 заявок, есть очередь от 3 до 9, требует внимания от 10.</p>
      </div>
      <dl className="vl-discovery-figures">
        <dt>Всего пользователей</dt>
        <dd>
          {s.registeredUsers} <span className="vl-admin-hint">{s.serversTotal} серверов в системе</span>
        </dd>
        <dt>Сейчас онлайн</dt>
        <dd>
          {s.onlineUsers} <span className="vl-admin-hint">{s.activeSessions} активных сессий за последние 15 минут</span>
        </dd>
        <dt>Голосовых подключений</dt>
        <dd>
          {s.voicePresence} <span className="vl-admin-hint">{s.pendingApplications} заявок ожидают решения</span> {d.voice.level.label}
        </dd>
        <dt>Ограничения</dt>
        <dd>
          {s.blockedUsers}/{s.blockedServers}{" "}
          <span className="vl-admin-hint">
            Пользователи/серверы • БД занято {s.dbPool.acquired} из {s.dbPool.max}
          </span>{" "}
          {d.database.level.label}
        </dd>
      </dl>
      <dl className="vl-discovery-figures">
        <dt>Лимит пула БД</dt>
        <dd>{s.dbPool.max}</dd>
        <dt>Занято</dt>
        <dd>{s.dbPool.acquired}</dd>
        <dt>Свободно</dt>
        <dd>{d.freeConnections}</dd>
        <dt>Использование</dt>
        <dd>{d.database.text}</dd>
      </dl>

      <div className="vl-admin-card-block">
        <h3>Входящие заявки</h3>
        <p className="vl-admin-hint">Pending-заявки со всех серверов в одном месте.</p>
        {data.applications.length === 0 ? <p>Новых заявок сейчас нет.</p> : null}
        {rows(data.applications).map((a) => (
          <div key={idText(a.id)} className="vl-admin-item">
            <span className="vl-admin-grow">
              <strong>
                {idText(a.user_nickname)} • {idText(a.server_name)}
              </strong>
              <span className="vl-admin-hint">
                {" "}
                {adminTime(a.created_at)} {[idText(a.first_name), idText(a.last_name)].filter(Boolean).join(" ")} •{" "}
                {a.rules_accepted === true ? "Правила приняты" : "Без подтверждения правил"}
              </span>
              {rows(Array.isArray(a.answers) ? a.answers : [])
                .slice(0, 2)
                .map((x, i) => (
                  <p key={i}>
                    {idText(x.prompt)}: {idText(x.option_label).trim() || idText(x.text).trim() || "Без ответа"}
                  </p>
                ))}
            </span>
          </div>
        ))}
      </div>
      <div className="vl-admin-card-block">
        <h3>Отзывы и сигналы</h3>
        {data.feedback.length === 0 ? <p>Входящих отзывов сейчас нет.</p> : null}
        {rows(data.feedback).map((f) => (
          <div key={idText(f.id)} className="vl-admin-item">
            <span className="vl-admin-grow">
              <strong>
                {idText(f.topic)} • {idText(f.user_nickname) || idText(f.user_login)}
              </strong>
              <span className="vl-admin-hint">
                {" "}
                {idText(f.server_name)} {adminTime(f.created_at)}
              </span>
              <p>{idText(f.message)}</p>
            </span>
          </div>
        ))}
      </div>

      <div className="vl-admin-card-block" data-tool="users">
        <h3>Блокировка пользователей</h3>
        <p className="vl-admin-hint">Ищите по id, email, login или nickname и фиксируйте причину.</p>
        <div className="vl-admin-row">
          <input name="admin-user-query" value={userQuery} onChange={(e) => setUserQuery(e.target.value)} />
          <button type="button" name="admin-user-search" onClick={async () => setUsers(await search(caller, "users", userQuery, users))}>
            Найти
          </button>
        </div>
        {rows(users).map((u) => (
          <button
            key={idText(u.id)}
            type="button"
            name="admin-user-result"
            data-user={idText(u.nickname)}
            aria-pressed={selectedUser?.id === u.id}
            className="vl-admin-item"
            onClick={() => setSelectedUser(u)}
          >
            {idText(u.nickname)} <span className="vl-admin-hint">{u.is_blocked === true ? "Заблокирован" : idText(u.status)}</span>
          </button>
        ))}
        {selectedUser ? <p>Выбран: {idText(selectedUser.nickname)}</p> : null}
        <input name="admin-user-reason" value={userReason} onChange={(e) => setUserReason(e.target.value)} />
        <button
          type="button"
          name="admin-user-block"
          disabled={!selectedUser || !userReason.trim() || busy !== null}
          onClick={async () => {
            const user = selectedUser ? { id: idText(selectedUser.id), nickname: idText(selectedUser.nickname) } : null;
            const ok = await run(`user:${user?.id ?? ""}`, () => blockUser(caller, user, userReason, busy), async () => setUsers(await search(caller, "users", userQuery, users)));
            if (ok) setUserReason("");
          }}
        >
          {busy?.startsWith("user:") ? "Блокируем..." : "Заблокировать"}
        </button>
        <h4>Активные блокировки</h4>
        {data.userBlocks.length === 0 ? <p>Активных блокировок нет.</p> : null}
        {rows(data.userBlocks).map((b) => (
          <div key={idText(b.id)} className="vl-admin-item" data-user-block={idText(b.nickname)}>
            <span className="vl-admin-grow">
              {idText(b.nickname)} <span className="vl-admin-hint">{idText(b.block_reason) || "Без причины"} • {adminTime(b.blocked_at)}</span>
            </span>
            <button
              type="button"
              name="admin-user-unblock"
              disabled={busy !== null}
              onClick={() =>
                run(`unblock-user:${idText(b.id)}`, () => unblockUser(caller, idText(b.id)), async () => {
                  if (selectedUser && idText(selectedUser.id) === idText(b.id)) setSelectedUser(null);
                  setUsers(await search(caller, "users", userQuery, users));
                })
              }
            >
              Снять
            </button>
          </div>
        ))}
      </div>

      <div className="vl-admin-card-block" data-tool="servers">
        <h3>Ограничение серверов</h3>
        <div className="vl-admin-row">
          <input name="admin-server-query" placeholder="Поиск сервера" value={serverQuery} onChange={(e) => setServerQuery(e.target.value)} />
          <button type="button" name="admin-server-search" onClick={async () => setServers(await search(caller, "servers", serverQuery, servers))}>
            Найти
          </button>
        </div>
        {rows(servers).map((x) => (
          <button key={idText(x.id)} type="button" name="admin-server-result" aria-pressed={selectedServer?.id === x.id} className="vl-admin-item" onClick={() => setSelectedServer(x)}>
            {idText(x.name)}{" "}
            <span className="vl-admin-hint">
              {idText(x.tag)} • {idText(x.member_count)} участников • {x.is_blocked === true ? "Заблокирован" : "Активный"}
            </span>
          </button>
        ))}
        {selectedServer ? <p>Выбран: {idText(selectedServer.name)}</p> : null}
        <input name="admin-server-reason" value={serverReason} onChange={(e) => setServerReason(e.target.value)} />
        <button
          type="button"
          name="admin-server-block"
          disabled={!selectedServer || !serverReason.trim() || busy !== null}
          onClick={async () => {
            const server = selectedServer ? { id: idText(selectedServer.id), name: idText(selectedServer.name) } : null;
            const ok = await run(`server:${server?.id ?? ""}`, () => restrictServer(caller, server, serverReason, busy), async () => setServers(await search(caller, "servers", serverQuery, servers)));
            if (ok) setServerReason("");
          }}
        >
          {busy?.startsWith("server:") ? "Ограничиваем..." : "Ограничить сервер"}
        </button>
        {data.serverBlocks.length === 0 ? <p>Серверных ограничений нет.</p> : null}
        {rows(data.serverBlocks).map((b) => (
          <div key={idText(b.id)} className="vl-admin-item">
            <span className="vl-admin-grow">
              {idText(b.name)} <span className="vl-admin-hint">{idText(b.block_reason) || "Без причины"} • {adminTime(b.blocked_at)}</span>
            </span>
            <button
              type="button"
              disabled={busy !== null}
              onClick={() =>
                run(`unblock-server:${idText(b.id)}`, () => releaseServer(caller, idText(b.id)), async () => {
                  if (selectedServer && idText(selectedServer.id) === idText(b.id)) setSelectedServer(null);
                  setServers(await search(caller, "servers", serverQuery, servers));
                })
              }
            >
              Снять
            </button>
          </div>
        ))}
      </div>

      <div className="vl-admin-card-block" data-tool="messages">
        <h3>Модерация сообщений</h3>
        <p className="vl-admin-hint">Поиск по тексту, автору, серверу или id сообщения.</p>
        <div className="vl-admin-row">
          <input name="admin-message-query" value={messageQuery} onChange={(e) => setMessageQuery(e.target.value)} />
          <button type="button" name="admin-message-search" onClick={async () => setMessages(await search(caller, "messages", messageQuery, messages))}>
            Найти
          </button>
        </div>
        {rows(messages).map((m) => (
          <button
            key={idText(m.message_id)}
            type="button"
            name="admin-message-result"
            aria-pressed={selectedMessage?.message_id === m.message_id}
            className="vl-admin-item"
            onClick={() => setSelectedMessage(m)}
          >
            <strong>
              {idText(m.author_nickname)} • {idText(m.server_name)} / {idText(m.channel_name)}
            </strong>{" "}
            {idText(m.content) || "Сообщение без текста"} <span className="vl-admin-hint">{messageResultMeta(m)}</span>
          </button>
        ))}
        <input name="admin-message-reason" value={messageReason} onChange={(e) => setMessageReason(e.target.value)} />
        <button
          type="button"
          name="admin-message-delete"
          disabled={!selectedMessage || !messageReason.trim() || busy !== null}
          onClick={async () => {
            const message = selectedMessage ? { channel_id: idText(selectedMessage.channel_id), message_id: idText(selectedMessage.message_id) } : null;
            const ok = await run(`message:${message?.message_id ?? ""}`, () => moderateMessage(caller, message, messageReason, busy), async () => setMessages(await search(caller, "messages", messageQuery, messages)));
            if (ok) {
              setMessageReason("");
              setSelectedMessage(null);
            }
          }}
        >
          {busy?.startsWith("message:") ? "Удаляем..." : "Удалить сообщениемодерацией"}
        </button>
        <h4>Журнал модерации</h4>
        <p className="vl-admin-hint">Последние удалённые сообщения с сохранённой причиной.</p>
        {data.journal.length === 0 ? <p>Журнал пока пуст.</p> : null}
        {rows(data.journal).map((j) => (
          <div key={idText(j.id)} className="vl-admin-item">
            <span className="vl-admin-grow">
              <strong>
                {idText(j.author_nickname)} • {idText(j.server_name)} / {idText(j.channel_name)}
              </strong>
              <span className="vl-admin-hint">
                {" "}
                Модератор: {idText(j.moderator_nickname)} • {adminTime(j.created_at)}
              </span>
              <p>{idText(j.reason)}</p>
              <p>{idText(j.content_snapshot) || "Сообщение было без текста"}</p>
            </span>
          </div>
        ))}
      </div>
    </section>
  );
}
