import { describe, expect, it, vi } from "vitest";
import { callerByMethod } from "../../service/sentPaths";
import {
  cardAction,
  loadCatalogue,
  loadPublicDonations,
  setFeatured,
  openServerTarget,
  parseCatalogue,
  serverCountText,
  showcase,
  shownList,
  topDonationMessage,
} from "./discovery";

const catalogue = parseCatalogue({
  items: [
    { id: "a", name: "Alpha", tag: "AL", member_count: 5, featured: true, is_member: true, access_code: "inv-a", public_category_id: "games", public_category_name: "Игры" },
    { id: "b", name: "Beta", tag: "BE", member_count: 50, access_mode: "application", access_code: "inv-b", plan: "PRO" },
    { id: "c", name: "Gamma", tag: "GA", member_count: 20, public_category_id: "games", public_category_name: "Игры" },
  ],
  categories: [{ id: "games", name: "Игры", server_count: 2 }],
});
const ids = (list: { id: string }[]) => list.map((s) => s.id);
const all = { text: "", categoryId: "all" } as const;

describe("server counts", () => {
  it.each([
    [1, "1 сервер"], [2, "2 сервера"], [5, "5 серверов"], [11, "11 серверов"], [12, "12 серверов"],
    [14, "14 серверов"], [21, "21 сервер"], [22, "22 сервера"], [111, "111 серверов"], [112, "112 серверов"], [0, "0 серверов"],
  ])("%d", (count, text) => {
    expect(serverCountText(count).replace(/\s/g, " ")).toBe(text);
  });
});

describe("catalogue filters", () => {
  it.each([
    ["home", ["a", "b", "c"], "Все публичные серверы"],
    ["featured", ["a"], "Подборка площадки"],
    ["popular", ["b", "c", "a"], "Популярные серверы"],
    ["new", ["c", "b", "a"], "Новые серверы"],
    ["joined", ["a"], "Серверы, где вы уже участник"],
  ] as const)("tab %s", (tab, expected, heading) => {
    const shown = shownList(catalogue.items, { ...all, tab }, catalogue.categories);
    expect([ids(shown.servers), shown.heading]).toEqual([expected, heading]);
  });

  it("text and category narrow the list; an empty joined tab falls back with its hint", () => {
    expect(ids(shownList(catalogue.items, { text: "игр", categoryId: "all", tab: "home" }, []).servers)).toEqual(["a", "c"]);
    const category = shownList(catalogue.items, { text: "", categoryId: "games", tab: "home" }, catalogue.categories);
    expect([ids(category.servers), category.heading, category.hint]).toEqual([["a", "c"], "Игры", "Серверы раздела «Игры»."]);
    const joined = shownList(catalogue.items, { text: "beta", categoryId: "all", tab: "joined" }, []);
    expect(ids(joined.servers)).toEqual(["b"]);
    expect(joined.hint).toMatch(/^Вы пока не состоите/);
  });

  it("opening a card", () => {
    const [alpha, beta] = catalogue.items;
    expect([openServerTarget(alpha), cardAction(alpha)]).toEqual(["/hub/a", "Открыть сервер"]);
    expect([openServerTarget(beta), cardAction(beta), beta.plan]).toEqual(["/invites/inv-b", "Подать заявку", "pro"]);
  });
});

describe("donations showcase", () => {
  const d = (amountMinor: number, message = "") => ({ orderId: "", nickname: "n", avatarUrl: "", amountMinor, message, paidAt: "" });

  it("counts all, shows those with a message and picks the first largest", () => {
    const view = showcase([d(1000), d(5000, "спасибо"), d(5000, "ещё"), d(100, " ")], true);
    expect([view.totalMinor, view.count, view.withMessage, view.cards.length]).toEqual([11100, 4, 2, 2]);
    expect(view.top?.message).toBe("спасибо");
    expect(view.row).toHaveLength(4);
    expect(showcase([], false).top).toBeNull();
    expect(topDonationMessage(d(1))).toBe("Поддержка без публичного сообщения");
    expect(showcase(Array.from({ length: 30 }, () => d(1)), false).cards).toHaveLength(18);
  });
});

describe("catalogue requests", () => {
  it("a failed load empties the catalogue; donations fall back to none", async () => {
    const caller = callerByMethod({ get: vi.fn(async () => { throw new Error(""); }), put: vi.fn(), delete: vi.fn() });
    expect(await loadCatalogue(caller)).toEqual({ catalogue: { items: [], categories: [], canManageDirectory: false }, error: "Не удалось загрузить публичные серверы" });
    expect(await loadPublicDonations(caller)).toEqual([]);
  });

  it("featured edits", async () => {
    const caller = callerByMethod({ get: vi.fn(), put: vi.fn(async () => ({})), delete: vi.fn(async () => { throw new Error("x"); }) });
    expect(await setFeatured(caller, " s1 ", true, true)).toBeNull();
    expect(caller.put).toHaveBeenCalledWith("/servers/public-directory", { server_id: "s1" });
    expect(await setFeatured(caller, "s1", false)).toBe("Не удалось обновить подборку площадки");
  });
});
