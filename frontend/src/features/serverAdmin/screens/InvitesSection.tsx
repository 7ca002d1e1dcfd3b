// "Приглашения": create invite links with an expiry and a use limit, list the
// active ones, copy and deactivate them.
import { useEffect, useState } from "react";

import { CalendarDateField } from "../../../ui/forms/CalendarDateField";
import { adminCaller } from "../api";
import { createInvite, deactivateInvite } from "../flows";
import {
  DEFAULT_MAX_USES,
  HOUR_CHOICES,
  MINUTE_CHOICES,
  NO_LIMIT_TEXT,
  defaultExpiry,
  expiryParts,
  expiryPreview,
  inviteLink,
  remainingUses,
  usesText,
  visibleInvites,
  withExpiryDate,
  withExpiryTime,
  type Invite,
} from "../invites";
import { publicLinkOrigin } from "../../../platform/linkOrigin";
import { copyText, Line, ruTime, SectionPermissionGate, useNotice } from "./common";

const pad = (n: number) => String(n).padStart(2, "0");
const today = () => {
  const d = new Date();
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};

export function InvitesSection({ serverId, canCreate }: { serverId: string; canCreate: boolean }) {
  const [invites, setInvites] = useState<Invite[]>([]);
  const [loading, setLoading] = useState(false);
  const [listError, setListError] = useState("");
  const [expiry, setExpiry] = useState(() => defaultExpiry(new Date()));
  const [maxUses, setMaxUses] = useState(DEFAULT_MAX_USES);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState("");
  // A failed deactivation is told beside its own row, not in the create block.
  const [rowError, setRowError] = useState<{ code: string; text: string } | null>(null);
  const [notice, showNotice] = useNotice();
  const [copied, setCopied] = useState<{ code: string; text: string } | null>(null);

  const load = async () => {
    setLoading(true);
    setListError("");
    try {
      setInvites(visibleInvites(await adminCaller("serverInvites", { params: { serverId } })));
    } catch {
      setListError("Не удалось загрузить приглашения");
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    if (canCreate) void load();
  }, [serverId, canCreate]);

  if (!canCreate) return <SectionPermissionGate title="Приглашения" permission="CreateInvites" />;

  const create = async () => {
    setCreating(true);
    setError("");
    const result = await createInvite(adminCaller, serverId, expiry, maxUses, Date.now());
    setCreating(false);
    if (!result.ok) {
      setError(result.error);
      return;
    }
    showNotice(result.message);
    if (result.value) setInvites((list) => [result.value as Invite, ...list.filter((i) => i.code !== result.value?.code)]);
    void load();
  };

  const deactivate = async (code: string) => {
    setRowError(null);
    const result = await deactivateInvite(adminCaller, serverId, code);
    if (!result.ok) {
      setRowError({ code, text: result.error });
      return;
    }
    setInvites((list) => list.map((i) => (i.code === code ? { ...i, isActive: false } : i)));
    showNotice(result.message);
    void load();
  };

  const copy = async (code: string, link: string) => {
    const ok = await copyText(link);
    setCopied({ code, text: ok ? "Ссылка скопирована" : "Скопируйте вручную" });
    setTimeout(() => setCopied((c) => (c?.code === code ? null : c)), 1800);
  };

  const parts = expiryParts(expiry);
  const year = new Date().getFullYear();
  const origin = publicLinkOrigin();
  return (
    <section className="vl-admin-section" data-section-body="invites">
      <h2>Приглашения</h2>
      <div className="vl-admin-card-block">
        <h3>Создать приглашение</h3>
        <div className="vl-admin-field">
          Действует до
          <CalendarDateField
            value={parts.date}
            onChange={(date) => setExpiry(withExpiryDate(expiry, date))}
            earliest={today()}
            firstYear={year}
            lastYear={year + 5}
            clearLabel="Без ограничения"
            emptyHint="Приглашение будет бессрочным, пока вы не зададите дату окончания."
          />
          <span className="vl-admin-row">
            <select name="expiry-hour" value={parts.hour} onChange={(e) => setExpiry(withExpiryTime(expiry, new Date(), { hour: e.target.value }))}>
              <option value="" disabled>
                ЧЧ
              </option>
              {HOUR_CHOICES.map((h) => (
                <option key={h} value={h}>
                  {h}
                </option>
              ))}
            </select>
            <select name="expiry-minute" value={parts.minute} onChange={(e) => setExpiry(withExpiryTime(expiry, new Date(), { minute: e.target.value }))}>
              <option value="" disabled>
                ММ
              </option>
              {MINUTE_CHOICES.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
            <button type="button" name="expiry-clear" onClick={() => setExpiry("")}>
              Без ограничения
            </button>
          </span>
          <input type="hidden" name="invite-expiry" value={expiry} data-expiry={expiry} />
          <span className="vl-admin-hint" data-expiry-preview>
            {expiryPreview(expiry)}
          </span>
        </div>
        <label className="vl-admin-field">
          Максимум вступлений
          <input name="invite-max-uses" type="number" min={0} value={maxUses} onChange={(e) => setMaxUses(e.target.value)} />
          <span className="vl-admin-hint">0 или пусто — без ограничения</span>
        </label>
        <Line kind="error" block="invites" text={error} />
        <Line kind="success" block="invites" text={notice} />
        <button type="button" name="invite-create" className="vl-admin-primary" disabled={creating} onClick={create}>
          {creating ? "Создаём…" : "Создать приглашение"}
        </button>
      </div>
      <div className="vl-admin-row">
        <h3 className="vl-admin-grow">Приглашения сервера</h3>
        <button type="button" name="invites-refresh" disabled={loading} onClick={load}>
          Обновить список
        </button>
      </div>
      <Line kind="error" block="invites-list" text={listError} />
      {!loading && invites.length === 0 ? <p>Пока нет приглашений.</p> : null}
      <ul className="vl-admin-list">
        {invites.map((i) => {
          const link = inviteLink(origin, i.code);
          const expires = i.expiresAt && !Number.isNaN(Date.parse(i.expiresAt)) ? ruTime(i.expiresAt) : NO_LIMIT_TEXT;
          return (
            <li key={i.code} className="vl-admin-item" data-invite={i.code} data-remaining={String(remainingUses(i))}>
              <span className="vl-admin-grow">
                <code data-invite-link>{link}</code>
                <span className="vl-admin-hint">
                  {" "}
                  {i.isActive ? "активно" : "неактивно"} • код: {i.code} • срок: {expires} • вступления: {usesText(i)} • осталось: {remainingUses(i)}
                </span>
              </span>
              <button type="button" name="invite-copy" onClick={() => copy(i.code, link)}>
                {copied?.code === i.code ? copied.text : "Копировать"}
              </button>
              <button type="button" name="invite-deactivate" disabled={!i.isActive} onClick={() => deactivate(i.code)}>
                Деактивировать
              </button>
              {rowError?.code === i.code ? <Line kind="error" block="invite-row" text={rowError.text} /> : null}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
