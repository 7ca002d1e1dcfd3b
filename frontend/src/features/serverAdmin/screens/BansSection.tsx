// "Блокировки": the server's active bans, each with its unban.
import { useEffect, useState } from "react";

import { Avatar } from "../../../ui/avatar/Avatar";
import { hasBit } from "../../../service/community/permissions";
import { adminCaller } from "../api";
import { banFields, parseBans, type AdminBan } from "../members";
import { Bits } from "../serverWindow";
import { Line, ruTime, SectionPermissionGate } from "./common";

export function BansSection({ serverId, mask, owner }: { serverId: string; mask: bigint; owner: boolean }) {
  const allowed = owner || hasBit(mask, Bits.BAN_MEMBERS);
  const [bans, setBans] = useState<AdminBan[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [unbanning, setUnbanning] = useState("");

  const load = async () => {
    setLoading(true);
    setError("");
    try {
      setBans(parseBans(await adminCaller("serverBans", { params: { serverId } })));
    } catch {
      setError("Не удалось загрузить блокировки");
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    if (allowed) void load();
  }, [serverId, allowed]);

  if (!allowed) return <SectionPermissionGate title="Блокировки" permission="BAN_MEMBERS" />;

  const unban = async (userId: string) => {
    setUnbanning(userId);
    setError("");
    try {
      await adminCaller("serverUnban", { params: { serverId, userId } });
      setBans((list) => list.filter((b) => b.userId !== userId));
    } catch {
      setError("Не удалось разблокировать пользователя");
    } finally {
      setUnbanning("");
    }
  };

  return (
    <section className="vl-admin-section" data-section-body="bans">
      <div className="vl-admin-row">
        <div className="vl-admin-grow">
          <h2>Блокировки</h2>
          <p className="vl-admin-hint">Активные блокировки по серверу.</p>
        </div>
        <button type="button" name="bans-refresh" disabled={loading} onClick={load}>
          {loading ? "Обновляем…" : "Обновить список"}
        </button>
      </div>
      <Line kind="error" block="bans" text={error} />
      {!loading && bans.length === 0 ? <p>Активных блокировок пока нет.</p> : null}
      <ul className="vl-admin-list">
        {bans.map((b) => {
          const f = banFields(b, ruTime);
          return (
            <li key={b.userId} className="vl-admin-item" data-ban={b.userId}>
              <Avatar url={b.avatarUrl} name={b.nickname} initials={b.nickname.slice(0, 2).toUpperCase()} className="vl-admin-avatar" />
              <dl className="vl-admin-grow">
                <dt>{b.nickname}</dt>
                <dd>{f.fullName}</dd>
                <dt>Когда заблокирован</dt>
                <dd>{f.bannedAt}</dd>
                <dt>На какой период</dt>
                <dd>{f.period}</dd>
                <dt>Причина</dt>
                <dd>{f.reason}</dd>
                <dt>Кто заблокировал</dt>
                <dd>{f.createdBy}</dd>
              </dl>
              <button type="button" name="ban-remove" disabled={unbanning === b.userId} onClick={() => unban(b.userId)}>
                {unbanning === b.userId ? "Разблокируем…" : "Разблокировать"}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
