// The right-hand column of a server page: members grouped by role and
// presence, a click opening the member's profile card.
import { useEffect, useMemo, useRef, useState } from "react";

import { isAuthError } from "../../../service/api/errors";
import { useAuth } from "../../auth/AuthProvider";
import { listServerMembers } from "../api";
import { readServerMembers } from "../membersCache";
import { groupMembers, listStatusLabel, memberDisplayName, membersSignature } from "../memberGroups";
import { parseMembers, type Member } from "../records";
import { Avatar } from "./Avatar";
import { ProfileCard } from "./ProfileCard";

export function MemberList({ serverId }: { serverId: string }) {
  const { user } = useAuth();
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
          else setError((e instanceof Error && e.message) || "Не удалось загрузить участников");
        },
      );
    }
    const onUpdated = (event: Event) => {
      const detail = (event as CustomEvent).detail as { serverId?: string; members?: Record<string, Member> } | null;
      if (detail?.serverId === serverId && detail.members) show(Object.values(detail.members));
    };
    const onStatus = (event: Event) => {
      const detail = (event as CustomEvent).detail as { userId?: string; status?: string } | null;
      if (!detail?.userId || !detail.status) return;
      setMembers((list) => {
        if (!list) return list;
        const next = list.map((m) => (m.user_id === detail.userId ? { ...m, status: detail.status! } : m));
        signature.current = membersSignature(next);
        return next;
      });
    };
    window.addEventListener("vl:server-members-updated", onUpdated);
    window.addEventListener("vl:user-status", onStatus);
    return () => {
      alive = false;
      window.removeEventListener("vl:server-members-updated", onUpdated);
      window.removeEventListener("vl:user-status", onStatus);
    };
  }, [serverId]);

  const groups = useMemo(() => groupMembers(members ?? [], String(user?.id ?? "")), [members, user?.id]);

  return (
    <aside className="vl-members" data-part="member-list">
      <h3>Участники</h3>
      {error ? <p className="vl-error">{error}</p> : null}
      {!members && !error ? <p className="vl-note">Загрузка…</p> : null}
      {members && members.length === 0 ? <p className="vl-note">Участников нет</p> : null}
      {groups.map((g) => (
        <section key={g.key} className="vl-member-group" data-group={g.key}>
          <h4 style={{ color: g.color || undefined }}>{g.title}</h4>
          {g.members.map((m) => (
            <div key={m.user_id} className="vl-member-row-wrap">
              <button type="button" className="vl-member-row" data-user-id={m.user_id} onClick={() => setOpen((o) => (o === m.user_id ? "" : m.user_id))}>
                <Avatar url={m.avatar_url} name={[m.first_name, m.last_name].join(" ")} nickname={m.nickname} />
                <span className="vl-member-name">{memberDisplayName(m)}</span>
                <span className="vl-member-status" data-field="status">
                  {listStatusLabel(m.status)}
                </span>
              </button>
              {open === m.user_id ? (
                <ProfileCard serverId={serverId} userId={m.user_id} fallbackNickname={m.nickname} fallbackRoles={m.roles} onClose={() => setOpen("")} />
              ) : null}
            </div>
          ))}
        </section>
      ))}
    </aside>
  );
}
