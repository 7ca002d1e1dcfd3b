import type { Member, MemberRole } from "../../service/community/members";

// Grouping of the member list: online members under the first role shown
// separately, the rest online together, then everyone offline.

export const LIST_STATUS_LABELS: Record<string, string> = {
  online: "В сети",
  idle: "Нет на месте",
  dnd: "Не беспокоить",
  offline: "Невидимка",
};

export const CARD_STATUS_LABELS: Record<string, string> = {
  online: "В сети",
  idle: "Нет на месте",
  dnd: "Не беспокоить",
  offline: "Не в сети",
};

export function listStatusLabel(status: string): string {
  return LIST_STATUS_LABELS[status] ?? LIST_STATUS_LABELS.online;
}

// The card shows an unknown status as it came.
export function cardStatusLabel(status: string): string {
  return CARD_STATUS_LABELS[status] ?? status;
}

export function memberDisplayName(m: Pick<Member, "nickname" | "first_name" | "last_name" | "user_id">): string {
  if (m.nickname.trim()) return m.nickname;
  const full = [m.first_name, m.last_name].filter((p) => p.trim()).join(" ");
  return full || m.user_id;
}

export interface MemberGroup {
  key: string;
  title: string;
  color: string;
  members: Member[];
}

function separateRole(member: Member): MemberRole | undefined {
  return member.roles.find((r) => r.display_separately_in_members);
}

export function groupMembers(members: readonly Member[], selfId: string): MemberGroup[] {
  const selfFirst = (list: Member[]) => [
    ...list.filter((m) => m.user_id === selfId),
    ...list.filter((m) => m.user_id !== selfId),
  ];
  const online = members.filter((m) => m.status !== "offline");
  const byRole = new Map<string, { role: MemberRole; members: Member[] }>();
  const rest: Member[] = [];
  for (const m of online) {
    const role = separateRole(m);
    if (!role) {
      rest.push(m);
      continue;
    }
    const entry = byRole.get(role.id) ?? { role, members: [] };
    entry.members.push(m);
    byRole.set(role.id, entry);
  }
  const groups: MemberGroup[] = [...byRole.values()]
    .sort((a, b) => b.role.position - a.role.position)
    .map(({ role, members: list }) => ({
      key: `role:${role.id}`,
      title: `${role.name} — ${list.length}`,
      color: role.color,
      members: selfFirst(list),
    }));
  if (rest.length > 0) groups.push({ key: "online", title: `Онлайн — ${rest.length}`, color: "", members: selfFirst(rest) });
  const offline = members.filter((m) => m.status === "offline");
  if (offline.length > 0) groups.push({ key: "offline", title: `Не в сети — ${offline.length}`, color: "", members: offline });
  return groups;
}

// The shown list changes only when this changes.
export function membersSignature(members: readonly Member[]): string {
  return members
    .map(
      (m) =>
        `${m.user_id}|${m.status}|${m.roles
          .map((r) => `${r.id}:${r.position}:${r.display_separately_in_members ? 1 : 0}`)
          .join(",")}`,
    )
    .join(";");
}

// The card's roles, else the fallback ones; "@everyone" only when it is the only role.
export function cardRoles(cardRoles: readonly MemberRole[], fallback: readonly MemberRole[]): MemberRole[] {
  const roles = cardRoles.length > 0 ? cardRoles : fallback;
  const named = roles.filter((r) => r.name !== "@everyone");
  return named.length > 0 ? [...named] : [...roles];
}
