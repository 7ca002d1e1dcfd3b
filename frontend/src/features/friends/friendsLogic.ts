// Rules of the friends page: which filter and panel the query asks for, the
// labels of people and requests, and the links handed to other people.

export type FriendFilter = "online" | "all" | "pending";
export type Relation = "friend" | "incoming" | "outgoing" | "none";

export interface QueryDecision {
  // The filter to set, or null to keep the current one.
  filter: FriendFilter | null;
  composerOpen: boolean;
}

const FILTERS: readonly FriendFilter[] = ["online", "all", "pending"];

export function readFriendsQuery(query: URLSearchParams, current: FriendFilter, incomingCount: number): QueryDecision {
  const tab = query.get("tab") as FriendFilter | null;
  let filter: FriendFilter | null = null;
  if (tab && FILTERS.includes(tab)) filter = tab !== current ? tab : null;
  else if (incomingCount > 0 && current !== "pending") filter = "pending";
  return { filter, composerOpen: query.get("compose") === "1" };
}

export function friendsTabPath(tab: FriendFilter, compose = false): string {
  return `/friends?tab=${tab}${compose ? "&compose=1" : ""}`;
}

export function displayName(user: { first_name?: string; last_name?: string; nickname?: string }): string {
  const full = [user.first_name ?? "", user.last_name ?? ""].map((p) => p.trim()).filter(Boolean).join(" ");
  return full || (user.nickname ?? "");
}

const PRESENCE: Record<string, string> = {
  online: "В сети",
  idle: "Нет на месте",
  dnd: "Не беспокоить",
  offline: "Не в сети",
};

export function presenceLabel(status: string | null | undefined): string {
  return PRESENCE[status ?? ""] ?? "Не в сети";
}

// Search results show only online or offline.
export function searchPresenceLabel(status: string | null | undefined): string {
  return status === "offline" ? "Не в сети" : "В сети";
}

export function visibleFriends<T extends { status: string }>(friends: readonly T[], filter: FriendFilter): T[] {
  if (filter === "pending") return [];
  return filter === "online" ? friends.filter((f) => f.status !== "offline") : [...friends];
}

export function requestSourceLabel(source: string | null | undefined): string {
  return source === "invite" ? "по ссылке" : "по никнейму";
}

export function readRelation(value: unknown): Relation {
  return value === "friend" || value === "incoming" || value === "outgoing" ? value : "none";
}

export function relationAfterRequest(result: string): Relation {
  return result === "auto_accepted" || result === "already_friends" ? "friend" : "outgoing";
}

export interface SearchButton {
  label: string;
  disabled: boolean;
}

export function searchResultButton(relation: Relation, sending: boolean): SearchButton {
  if (sending) return { label: "Отправляем...", disabled: true };
  switch (relation) {
    case "friend":
      return { label: "Уже друг", disabled: true };
    case "outgoing":
      return { label: "Заявка отправлена", disabled: true };
    case "incoming":
      return { label: "Есть входящая", disabled: false };
    default:
      return { label: "Добавить", disabled: false };
  }
}

export const SEARCH_HINT_BEFORE =
  "Введи ник и запусти поиск вручную. Так мы не дергаем API на каждый символ и сохраняем предсказуемую нагрузку.";
export const SEARCH_HINT_EMPTY_TEXT = "Укажи ник пользователя, чтобы отправить заявку.";
export const SEARCH_HINT_NOTHING =
  "Ничего не найдено. Проверь точность ника или попробуй начало ника, которым пользователь подписан на платформе.";

export function personalInviteLink(origin: string, nickname: string, userId: string): string {
  return `${origin}/friends/add/${encodeURIComponent(nickname || "user")}-${encodeURIComponent(userId || "me")}`;
}

export function inviteCardLink(origin: string, slug: string): string {
  return `${origin}/friends/add/${slug}`;
}

export const INVALID_INVITE_TEXT = "Недействительная ссылка приглашения.";

export function inviteBackLabel(openedWith: string | null): string {
  return openedWith === null ? "Вернуться к друзьям" : `Открыт чат с ${openedWith}`;
}
