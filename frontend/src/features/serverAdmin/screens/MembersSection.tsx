// "Участники": the member list with kick, ban, unban and role assignment,
// each allowed by its own right.
import { useEffect, useState } from "react";

import { Avatar } from "../../../ui/avatar/Avatar";
import { hasBit } from "../../../service/community/permissions";
import { adminCaller } from "../api";
import { assignRoles, banMember, kickMember, unbanMember } from "../flows";
import {
  DEFAULT_BAN_SECONDS,
  PRESENCE_TEXT,
  adminMemberName,
  banMarkTitle,
  filterMembers,
  missingRightTitle,
  parseAdminMembers,
  shownRoleNames,
  splitByPresence,
  type AdminMember,
} from "../members";
import { parseAdminRoles, type AdminRole } from "../roles";
import { Bits } from "../serverWindow";
import { Dialog, Line, ruTime, useNarrow, useNotice } from "./common";

type Props = { serverId: string; mask: bigint; owner: boolean };
type Open = { kind: "kick" | "ban" | "unban" | "roles"; member: AdminMember } | null;

export function MembersSection({ serverId, mask, owner }: Props) {
  const may = (bit: number) => owner || hasBit(mask, bit);
  const [members, setMembers] = useState<AdminMember[]>([]);
  const [loadError, setLoadError] = useState("");
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState<Open>(null);
  const [notice, showNotice] = useNotice();
  const [roles, setRoles] = useState<AdminRole[] | null>(null);
  const narrow = useNarrow();

  const load = async () => {
    setLoadError("");
    try {
      setMembers(parseAdminMembers(await adminCaller("serverMembers", { params: { serverId } })));
    } catch {
      setLoadError("Не удалось загрузить участников");
    }
  };
  useEffect(() => {
    void load();
  }, [serverId]);

  const replace = (next: AdminMember) => setMembers((list) => list.map((m) => (m.userId === next.userId ? next : m)));
  const { online, offline } = splitByPresence(filterMembers(members, query));

  const row = (m: AdminMember) => {
    const name = adminMemberName(m);
    return (
      <li key={m.userId} className="vl-admin-item" data-member={m.userId}>
        <Avatar url={m.avatarUrl} name={name} initials={name.slice(0, 2).toUpperCase()} className="vl-admin-avatar" />
        <span className="vl-admin-grow">
          <strong>{name}</strong>
          {m.isBanned ? (
            <span className="vl-admin-badge" data-banned title={banMarkTitle(m, ruTime)}>
              Забанен
            </span>
          ) : null}
          <span className="vl-admin-hint"> {shownRoleNames(m.roles, narrow).join(", ")} • {PRESENCE_TEXT[m.status]}</span>
        </span>
        <button type="button" name="member-roles" disabled={!may(Bits.MANAGE_ROLES)} title={may(Bits.MANAGE_ROLES) ? undefined : missingRightTitle("MANAGE_ROLES")} onClick={() => setOpen({ kind: "roles", member: m })}>
          Роли
        </button>
        <button type="button" name="member-kick" disabled={!may(Bits.KICK_MEMBERS)} title={may(Bits.KICK_MEMBERS) ? undefined : missingRightTitle("KICK_MEMBERS")} onClick={() => setOpen({ kind: "kick", member: m })}>
          Выгнать
        </button>
        <button
          type="button"
          name={m.isBanned ? "member-unban" : "member-ban"}
          disabled={!may(Bits.BAN_MEMBERS)}
          title={may(Bits.BAN_MEMBERS) ? undefined : missingRightTitle("BAN_MEMBERS")}
          onClick={() => setOpen({ kind: m.isBanned ? "unban" : "ban", member: m })}
        >
          {m.isBanned ? "Разбанить" : "Забанить"}
        </button>
      </li>
    );
  };

  return (
    <section className="vl-admin-section" data-section-body="members">
      <div className="vl-admin-row">
        <div className="vl-admin-grow">
          <h2>Участники</h2>
          <p className="vl-admin-hint">Просмотр участников, роли, выгнать/бан</p>
        </div>
        <button type="button" name="members-refresh" onClick={load}>
          Обновить
        </button>
      </div>
      <input name="members-search" placeholder="Поиск по нику / имени / id" value={query} onChange={(e) => setQuery(e.target.value)} />
      <Line kind="error" block="members" text={loadError} />
      <Line kind="success" block="members" text={notice} />
      {online.length + offline.length === 0 && !loadError ? <p>Участники не найдены.</p> : null}
      <h3>Онлайн — {online.length}</h3>
      <ul className="vl-admin-list">{online.map(row)}</ul>
      <h3>Оффлайн — {offline.length}</h3>
      <ul className="vl-admin-list">{offline.map(row)}</ul>
      {open?.kind === "kick" ? (
        <KickDialog serverId={serverId} member={open.member} onClose={() => setOpen(null)} onDone={(text) => {
          setMembers((list) => list.filter((x) => x.userId !== open.member.userId));
          showNotice(text);
          setOpen(null);
        }} />
      ) : null}
      {open?.kind === "ban" ? (
        <BanDialog serverId={serverId} member={open.member} onClose={() => setOpen(null)} onDone={(next) => {
          replace(next);
          setOpen(null);
        }} />
      ) : null}
      {open?.kind === "unban" ? (
        <UnbanDialog serverId={serverId} member={open.member} onClose={() => setOpen(null)} onDone={(next, text) => {
          replace(next);
          showNotice(text);
          setOpen(null);
        }} />
      ) : null}
      {open?.kind === "roles" ? (
        <MemberRolesDialog serverId={serverId} member={open.member} roles={roles} setRoles={setRoles} onClose={() => setOpen(null)} onDone={(next) => {
          replace(next);
          setOpen(null);
        }} />
      ) : null}
    </section>
  );
}

function KickDialog({ serverId, member, onClose, onDone }: { serverId: string; member: AdminMember; onClose: () => void; onDone: (text: string) => void }) {
  const name = adminMemberName(member);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = async () => {
    setBusy(true);
    const result = await kickMember(adminCaller, serverId, member, name);
    setBusy(false);
    if (result.ok) onDone(result.message);
    else setError(result.error);
  };
  return (
    <Dialog name="kick" title={`Выгнать: ${name}`} text="Пользователь будет удалён из сервера и сможет вернуться только по новому приглашению." onClose={onClose} busy={busy}>
      <Line kind="error" block="kick" text={error} />
      <div className="vl-admin-actions">
        <button type="button" disabled={busy} onClick={onClose}>Отмена</button>
        <button type="button" name="kick-confirm" className="vl-admin-danger" disabled={busy} onClick={run}>Выгнать</button>
      </div>
    </Dialog>
  );
}

function BanDialog({ serverId, member, onClose, onDone }: { serverId: string; member: AdminMember; onClose: () => void; onDone: (m: AdminMember) => void }) {
  const name = adminMemberName(member);
  const [duration, setDuration] = useState(DEFAULT_BAN_SECONDS);
  const [reason, setReason] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = async () => {
    setBusy(true);
    setError("");
    const result = await banMember(adminCaller, serverId, member, duration, reason, Date.now());
    setBusy(false);
    if (result.ok) onDone(result.value);
    else setError(result.error);
  };
  return (
    <Dialog
      name="ban"
      title={`Забанить: ${name}`}
      text="Укажите длительность бана и причину."
      onClose={onClose}
      busy={busy}
      dirty={duration !== DEFAULT_BAN_SECONDS || reason !== ""}
    >
      <label className="vl-admin-field">
        Длительность (сек)
        <input name="ban-duration" value={duration} onChange={(e) => setDuration(e.target.value)} />
        <span className="vl-admin-hint">0 = бессрочно (если поддерживается backend)</span>
      </label>
      <label className="vl-admin-field">
        Причина
        <input name="ban-reason" placeholder="spam" value={reason} onChange={(e) => setReason(e.target.value)} />
      </label>
      <Line kind="error" block="ban" text={error} />
      <div className="vl-admin-actions">
        <button type="button" disabled={busy} onClick={onClose}>Отмена</button>
        <button type="button" name="ban-confirm" className="vl-admin-danger" disabled={busy} onClick={run}>Забанить</button>
      </div>
    </Dialog>
  );
}

function UnbanDialog({ serverId, member, onClose, onDone }: { serverId: string; member: AdminMember; onClose: () => void; onDone: (m: AdminMember, text: string) => void }) {
  const name = adminMemberName(member);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = async () => {
    setBusy(true);
    const result = await unbanMember(adminCaller, serverId, member, name);
    setBusy(false);
    if (result.ok) onDone(result.value, result.message);
    else setError(result.error);
  };
  return (
    <Dialog name="unban" title={`Разблокировать: ${name}`} text="Пользователь снова сможет заходить на сервер." onClose={onClose} busy={busy}>
      <Line kind="error" block="unban" text={error} />
      <div className="vl-admin-actions">
        <button type="button" disabled={busy} onClick={onClose}>Отмена</button>
        <button type="button" name="unban-confirm" disabled={busy} onClick={run}>Разблокировать</button>
      </div>
    </Dialog>
  );
}

const sameIds = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((id) => b.includes(id));

function MemberRolesDialog({
  serverId,
  member,
  roles,
  setRoles,
  onClose,
  onDone,
}: {
  serverId: string;
  member: AdminMember;
  roles: AdminRole[] | null;
  setRoles: (r: AdminRole[]) => void;
  onClose: () => void;
  onDone: (m: AdminMember) => void;
}) {
  const name = adminMemberName(member);
  const [chosen, setChosen] = useState<string[]>(member.roles.map((r) => r.id));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (roles) return;
    adminCaller("serverRoles", { params: { serverId } }).then(
      (answer) => setRoles(parseAdminRoles(answer)),
      () => setError("Не удалось загрузить роли"),
    );
  }, [roles, serverId, setRoles]);
  const save = async () => {
    setBusy(true);
    const result = await assignRoles(adminCaller, serverId, member, roles ?? [], chosen);
    setBusy(false);
    if (result.ok) onDone(result.value);
    else setError(result.error);
  };
  return (
    <Dialog
      name="member-roles"
      title={`Роли: ${name}`}
      text="Выберите роли для пользователя и сохраните."
      onClose={onClose}
      busy={busy}
      dirty={!sameIds(chosen, member.roles.map((r) => r.id))}
    >
      {!roles && !error ? <p>Загрузка ролей…</p> : null}
      {roles && roles.length === 0 ? <p>Ролей пока нет.</p> : null}
      {roles?.map((r) => (
        <label key={r.id} className="vl-admin-switch">
          <input
            type="checkbox"
            checked={chosen.includes(r.id)}
            onChange={(e) => setChosen((list) => (e.target.checked ? [...list, r.id] : list.filter((id) => id !== r.id)))}
          />
          {r.name}
        </label>
      ))}
      <Line kind="error" block="member-roles" text={error} />
      <div className="vl-admin-actions">
        <button type="button" disabled={busy} onClick={onClose}>Отмена</button>
        <button type="button" name="member-roles-save" disabled={busy || !roles} onClick={save}>Сохранить</button>
      </div>
    </Dialog>
  );
}
