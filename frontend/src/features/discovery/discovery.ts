import type { RouteCaller } from "../../service/api/client";
import { russianPlural } from "../../lib/accountAge";
import { planOf, type Plan } from "../../service/community/permissions";
import { finiteNumber, idText, record } from "../../lib/decode";

// The public server catalogue: records, filters, headings and the monthly
// donations showcase.

export interface PublicServer {
  id: string;
  name: string;
  tag: string;
  description: string;
  logoUrl: string;
  plan: Plan;
  memberCount: number;
  featured: boolean;
  isMember: boolean;
  accessMode: string;
  accessCode: string;
  categoryId: string;
  categoryName: string;
}

export interface PublicCategory {
  id: string;
  name: string;
  description: string;
  serverCount: number;
}

export interface Catalogue {
  items: PublicServer[];
  categories: PublicCategory[];
  canManageDirectory: boolean;
}

export function parseCatalogue(value: unknown): Catalogue {
  const r = record(value);
  const items = Array.isArray(r.items)
    ? r.items.map((x) => {
        const i = record(x);
        return {
          id: idText(i.id),
          name: idText(i.name),
          tag: idText(i.tag),
          description: idText(i.description),
          logoUrl: idText(i.logo_url),
          plan: planOf(i.plan),
          memberCount: finiteNumber(i.member_count),
          featured: i.featured === true,
          isMember: i.is_member === true,
          accessMode: idText(i.access_mode),
          accessCode: idText(i.access_code),
          categoryId: idText(i.public_category_id),
          categoryName: idText(i.public_category_name),
        };
      }).filter((i) => i.id)
    : [];
  const categories = Array.isArray(r.categories)
    ? r.categories.map((x) => {
        const c = record(x);
        return { id: idText(c.id), name: idText(c.name), description: idText(c.description), serverCount: finiteNumber(c.server_count) };
      }).filter((c) => c.id)
    : [];
  return { items, categories, canManageDirectory: r.can_manage_directory === true };
}

export const DISCOVERY_TABS = [
  ["home", "Главная"],
  ["featured", "Подборка"],
  ["popular", "Популярные"],
  ["new", "Новые"],
  ["joined", "Мои"],
] as const;
export type DiscoveryTab = (typeof DISCOVERY_TABS)[number][0];

export interface DiscoveryFilter {
  text: string;
  categoryId: string; // "all" or a category id
  tab: DiscoveryTab;
}

export function textFiltered(items: readonly PublicServer[], text: string): PublicServer[] {
  const q = text.trim().toLowerCase();
  if (!q) return [...items];
  return items.filter((i) => [i.name, i.tag, i.categoryName].some((t) => t.toLowerCase().includes(q)));
}

const byMembers = (list: readonly PublicServer[]) => [...list].sort((a, b) => b.memberCount - a.memberCount);

export function filteredServers(items: readonly PublicServer[], filter: DiscoveryFilter): PublicServer[] {
  const byText = textFiltered(items, filter.text);
  const byCategory = filter.categoryId === "all" ? byText : byText.filter((i) => i.categoryId === filter.categoryId);
  switch (filter.tab) {
    case "featured": return byCategory.filter((i) => i.featured);
    case "popular": return byMembers(byCategory);
    case "new": return [...byCategory].reverse();
    case "joined": return byCategory.filter((i) => i.isMember);
    default: return byCategory;
  }
}

export const JOINED_FALLBACK_HINT =
  "Вы пока не состоите в серверах по этому фильтру, поэтому ниже показываем доступные публичные сообщества.";

export interface ShownList {
  servers: PublicServer[];
  heading: string;
  hint: string;
  countText: string;
}

export function shownList(items: readonly PublicServer[], filter: DiscoveryFilter, categories: readonly PublicCategory[]): ShownList {
  const category = filter.categoryId === "all" ? undefined : categories.find((c) => c.id === filter.categoryId);
  let servers = filteredServers(items, filter);
  let hint = category ? `Серверы раздела «${category.name}».` : "Открытый каталог публичных серверов Velmora.";
  if (filter.tab === "joined" && servers.length === 0) {
    const base = filteredServers(items, { ...filter, tab: "home" });
    const popular = filteredServers(items, { ...filter, tab: "popular" });
    servers = base.length ? base : popular.length ? popular : textFiltered(items, filter.text);
    hint = JOINED_FALLBACK_HINT;
  }
  const headings: Partial<Record<DiscoveryTab, string>> = {
    featured: "Подборка площадки",
    popular: "Популярные серверы",
    new: "Новые серверы",
    joined: "Серверы, где вы уже участник",
  };
  const heading = headings[filter.tab] ?? category?.name ?? "Все публичные серверы";
  return { servers, heading, hint, countText: serverCountText(servers.length) };
}

const SERVER_FORMS = { one: "сервер", few: "сервера", many: "серверов" } as const;
const numberFormat = new Intl.NumberFormat("ru-RU");

export function formatCount(value: number): string {
  return numberFormat.format(value);
}

export function serverCountText(count: number): string {
  return `${formatCount(count)} ${SERVER_FORMS[russianPlural(Math.abs(Math.trunc(count)))]}`;
}

export function recommended(items: readonly PublicServer[], tab: DiscoveryTab): PublicServer[] {
  return tab === "home" ? items.filter((i) => i.featured).slice(0, 4) : [];
}

export function openServerTarget(server: Pick<PublicServer, "id" | "isMember" | "accessCode">): string {
  if (server.isMember) return `/hub/${encodeURIComponent(server.id)}`;
  if (server.accessCode) return `/invites/${encodeURIComponent(server.accessCode)}`;
  return `/hub/${encodeURIComponent(server.id)}`;
}

export function cardAction(server: Pick<PublicServer, "isMember" | "accessMode">): string {
  if (server.isMember) return "Открыть сервер";
  if (server.accessMode === "application") return "Подать заявку";
  return "Открыть приглашение";
}

export function headerFigures(items: readonly PublicServer[]): { servers: number; members: number; featured: number } {
  return {
    servers: items.length,
    members: items.reduce((sum, i) => sum + i.memberCount, 0),
    featured: items.filter((i) => i.featured).length,
  };
}

// Donations showcase.

export interface PublicDonation {
  orderId: string;
  nickname: string;
  avatarUrl: string;
  amountMinor: number;
  message: string;
  paidAt: string;
}

export function parsePublicDonations(value: unknown): PublicDonation[] {
  if (!Array.isArray(value)) return [];
  return value.map((x) => {
    const d = record(x);
    return { orderId: idText(d.orderId), nickname: idText(d.nickname), avatarUrl: idText(d.avatarUrl), amountMinor: finiteNumber(d.amountMinor), message: idText(d.message), paidAt: idText(d.paidAt) };
  });
}

export function roublesText(amountMinor: number): string {
  return `${numberFormat.format(amountMinor / 100)} ₽`;
}

export const SHOWCASE_MAX = 18;

export interface Showcase {
  totalMinor: number;
  count: number;
  withMessage: number;
  cards: PublicDonation[];
  top: PublicDonation | null;
  // The row holds the cards twice for a continuous scroll when there are several.
  row: PublicDonation[];
}

export function showcase(donations: readonly PublicDonation[], onlyWithMessages: boolean): Showcase {
  const hasMessage = (d: PublicDonation) => d.message.trim() !== "";
  const cards = (onlyWithMessages ? donations.filter(hasMessage) : [...donations]).slice(0, SHOWCASE_MAX);
  let top: PublicDonation | null = null;
  for (const d of cards) if (!top || d.amountMinor > top.amountMinor) top = d;
  return {
    totalMinor: donations.reduce((sum, d) => sum + d.amountMinor, 0),
    count: donations.length,
    withMessage: donations.filter(hasMessage).length,
    cards,
    top,
    row: cards.length > 1 ? [...cards, ...cards] : cards,
  };
}

export function topDonationMessage(top: PublicDonation | null): string {
  if (!top) return "В этом месяце публичных сообщений поддержки пока нет. Можно стать первым и открыть этот раздел своим донатом.";
  return top.message.trim() || "Поддержка без публичного сообщения";
}

export const CATALOGUE_FAILED_TEXT = "Не удалось загрузить публичные серверы";

// A failed load empties the catalogue and shows the line.
export async function loadCatalogue(caller: RouteCaller): Promise<{ catalogue: Catalogue; error: string }> {
  try {
    return { catalogue: parseCatalogue(await caller("publicServers")), error: "" };
  } catch (error) {
    const message = error instanceof Error && error.message.trim() ? error.message.trim() : CATALOGUE_FAILED_TEXT;
    return { catalogue: parseCatalogue(null), error: message };
  }
}

export async function loadPublicDonations(caller: RouteCaller): Promise<PublicDonation[]> {
  try {
    return parsePublicDonations(await caller("publicDonations"));
  } catch {
    return [];
  }
}

// Featured selection edits; the caller reloads the catalogue after a success.
export async function setFeatured(caller: RouteCaller, serverId: string, featured: boolean, manual = false): Promise<string | null> {
  const id = serverId.trim();
  try {
    if (featured) await caller("publicDirectoryAdd", { body: { server_id: id } });
    else await caller("publicDirectoryRemove", { params: { serverId: id } });
    return null;
  } catch {
    return manual ? "Не удалось добавить сервер в каталог площадки" : "Не удалось обновить подборку площадки";
  }
}
