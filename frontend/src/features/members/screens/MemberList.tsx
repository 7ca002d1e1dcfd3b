// The right-hand column of a server page: members grouped by role and
// presence, a click opening the member's profile card.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

import { isAuthError } from "../../../service/api/errors";
import { serviceFailureText } from "../../../service/api/failureText";
import { useAuth } from "../../../service/session/authContext";
import { useNarrowWindow } from "../../../ui/useNarrowWindow";
import { listServerMembers } from "../api";
import { readServerMembers } from "../../../service/community/membersCache";
import { groupMembers, listStatusLabel, memberDisplayName, membersSignature } from "../memberGroups";
import { parseMembers, type Member } from "../../../service/community/members";
import { Avatar } from "../../../ui/avatar/Avatar";
import { ProfileCard } from "./ProfileCard";
import "./members.css";
import { onPageEvent } from "../../../service/pageEvents";

const FLOAT_GAP = 8;

// The card floats left of the member column at its row's height, kept
// inside the window.
function FloatingCard({ anchor, column, children }: { anchor: HTMLElement | null; column: HTMLElement | null; children: React.ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ top: number; right: number } | null>(null);
  useLayoutEffect(() => {
    const measure = () => {
      if (!anchor) return;
      const row = anchor.getBoundingClientRect();
      const height = ref.current?.getBoundingClientRect().height ?? 0;
      const top = Math.max(FLOAT_GAP, Math.min(row.top, window.innerHeight - height - FLOAT_GAP));
      const left = column?.getBoundingClientRect().left ?? row.left;
      setPlace({ top, right: Math.max(FLOAT_GAP, window.innerWidth - left + FLOAT_GAP) });
    };
    measure();
    const observer = typeof ResizeObserver === "function" && ref.current ? new ResizeObserver(measure) : null;
    if (observer && ref.current) observer.observe(ref.current);
    window.addEventListener("resize", measure);
    window.addEventListener("scroll", measure, true);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", measure);
      window.removeEventListener("scroll", measure, true);
    };
  }, [anchor, column]);
  return (
    <div ref={ref} className="vl-profile-float" style={{ top: place?.top ?? 0, right: place?.right ?? 0, visibility: place ? "visible" : "hidden" }}>
      {children}
    </div>
  );
}

export function MemberList({ serverId }: { serverId: string }) {
  const { user } = useAuth();
  const narrow = useNarrowWindow();
  const rows = useRef(new Map<string, HTMLElement>());
  const rootRef = useRef<HTMLElement>(null);
  const [members, setMembers] = useState<Member[] | null>(null);
  const [error, setError] = useState("");
  const [open, setOpen] = useState("");
  const signature = useRef("");

  useEffect(() => {
    let alive = true;
    signature.current = "";
    setOpen("");
    setError("");
    const show = (list: Member[]) => {
      const next = membersSignature(list);
      if (next === signature.current) return;
      signature.current = next;
      setMembers(list);
    };
    const cached = readServerMembers(serverId);
    if (cached) show(Object.values(cached));
    else {
      setMembers(null);
      listServerMembers(serverId).then(
        (answer) => alive && show(parseMembers(answer)),
        (e) => {
          if (!alive) return;
          if (isAuthError(e)) show([]);
          else setError(serviceFailureText(e, "Не удалось загрузить участников"));
        },
      );
    }
    const onUpdated = (update: unknown) => {
      const detail = update as { serverId?: string; members?: Record<string, Member> } | null;
      if (detail?.serverId === serverId && detail.members) show(Object.values(detail.members));
    };
    const onStatus = (detail: { userId?: string; status?: string } | null) => {
      if (!detail?.userId || !detail.status) return;
      setMembers((list) => {
        if (!list) return list;
        const next = list.map((m) => (m.user_id === detail.userId ? { ...m, status: detail.status! } : m));
        signature.current = membersSignature(next);
        return next;
      });
    };
    const offUpdated = onPageEvent("serverMembersUpdated", onUpdated);
    const offStatus = onPageEvent("userStatus", onStatus);
    return () => {
      alive = false;
      offUpdated();
      offStatus();
    };
  }, [serverId]);

  const groups = useMemo(() => groupMembers(members ?? [], String(user?.id ?? "")), [members, user?.id]);
  const openMember = members?.find((m) => m.user_id === open) ?? null;

  // An open card closes on Escape or a press outside the list and the card.
  useEffect(() => {
    if (!open) return;
    const press = (e: PointerEvent) => {
      const target = e.target as Element | null;
      if (target && (rootRef.current?.contains(target) || target.closest?.(".vl-profile-float"))) return;
      setOpen("");
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && setOpen("");
    document.addEventListener("pointerdown", press, true);
    window.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", press, true);
      window.removeEventListener("keydown", key);
    };
  }, [open]);

  const card = openMember ? (
    <ProfileCard serverId={serverId} userId={openMember.user_id} fallbackNickname={openMember.nickname} fallbackRoles={openMember.roles} onClose={() => setOpen("")} />
  ) : null;

  return (
    <aside className="vl-members" data-part="member-list" ref={rootRef}>
      <h3>Участники</h3>
      {card && narrow ? <div className="vl-profile-top">{card}</div> : null}
      {error ? <p className="vl-error">{error}</p> : null}
      {!members && !error ? <p className="vl-note">Загрузка…</p> : null}
      {members && members.length === 0 ? <p className="vl-note">Участников нет</p> : null}
      {groups.map((g) => (
        <section key={g.key} className="vl-member-group" data-group={g.key}>
          <h4 style={{ color: g.color || undefined }}>{g.title}</h4>
          {g.members.map((m) => (
            <div key={m.user_id} className="vl-member-row-wrap">
              <button
                type="button"
                className="vl-member-row"
                data-user-id={m.user_id}
                aria-expanded={open === m.user_id}
                ref={(el) => {
                  if (el) rows.current.set(m.user_id, el);
                  else rows.current.delete(m.user_id);
                }}
                onClick={() => setOpen((o) => (o === m.user_id ? "" : m.user_id))}
              >
                <Avatar url={m.avatar_url} name={[m.first_name, m.last_name].join(" ")} nickname={m.nickname} />
                <span className="vl-member-name">{memberDisplayName(m)}</span>
                <span className="vl-member-status" data-field="status">
                  {listStatusLabel(m.status)}
                </span>
              </button>
            </div>
          ))}
        </section>
      ))}
      {card && !narrow ? <FloatingCard anchor={rows.current.get(open) ?? null} column={rootRef.current}>{card}</FloatingCard> : null}
    </aside>
  );
}
