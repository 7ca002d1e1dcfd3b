import { describe, expect, it, vi } from "vitest";
import { callerByMethod } from "../../service/sentPaths";
import {
  blockUser,
  blockUserBody,
  search,
  dashboard,
  loadLevel,
  loadPanel,
  mayRunAction,
  moderateMessageBody,
  parseSummary,
  queueLevel,
  userBlockedText,
} from "./platformAdmin";

describe("load levels", () => {
  it.each([
    [12, 12, "Высокая", "100%"],
    [7, 12, "Низкая", "58%"],
    [8, 12, "Средняя", "67%"],
    [3, 0, "Высокая", "300%"],
    [0, 0, "Низкая", "0%"],
  ])("%d of %d pool connections", (acquired, max, label, text) => {
    const view = dashboard(parseSummary({ db_pool: { max, acquired } }));
    expect([view.database.level.label, view.database.text]).toEqual([label, text]);
  });

  it.each([
    [84.9, "Средняя"], [85, "Высокая"], [59.9, "Низкая"], [60, "Средняя"],
  ])("%d %%", (percent, label) => {
    expect(loadLevel(percent).label).toBe(label);
  });

  it.each([
    [2, "Под контролем"], [3, "Есть очередь"], [9, "Есть очередь"], [10, "Требует внимания"],
  ])("queue of %d", (pending, label) => {
    expect(queueLevel(pending).label).toBe(label);
  });

  it("voice activity divides by the active sessions, at least 1", () => {
    expect(dashboard(parseSummary({ voice_presence: 3, active_sessions: 4 })).voice.text).toBe("75%");
    expect(dashboard(parseSummary({ voice_presence: 1 })).voice.level.label).toBe("Высокая");
  });
});

describe("actions", () => {
  it("blocking needs a selection, a non-blank reason and no running action", () => {
    expect(mayRunAction("u1", "   ", null)).toBe(false);
    expect(mayRunAction(null, "spam", null)).toBe(false);
    expect(mayRunAction("u1", "spam", "server:s1")).toBe(false);
    expect(mayRunAction("u1", "spam", null)).toBe(true);
    expect(blockUserBody("u1", "  ")).toBeNull();
    expect(blockUserBody("u1", " spam ")).toEqual({ user_id: "u1", reason: "spam" });
    expect(moderateMessageBody({ channel_id: "c", message_id: "m" }, "x")).toEqual({ channel_id: "c", message_id: "m", reason: "x" });
    expect(userBlockedText("anna")).toBe("Пользователь anna заблокирован.");
  });
});

describe("panel loader", () => {
  it("starts all nine requests at once and waits for every answer", async () => {
    const pending: Array<(v: unknown) => void> = [];
    const get = vi.fn((path: string) => new Promise((resolve) => pending.push(() => resolve(path.includes("summary") ? { blocked_users: 2 } : [path]))));
    const done = loadPanel(callerByMethod({ get, post: vi.fn(), delete: vi.fn() }), { searches: { users: " anna k " } });
    expect(get).toHaveBeenCalledTimes(9);
    expect(get).toHaveBeenCalledWith("/platform-admin/users/search?limit=8&q=anna%20k");
    expect(get).toHaveBeenCalledWith("/platform-admin/servers/search?limit=8");
    let settled = false;
    void done.then(() => (settled = true));
    pending.slice(0, 8).forEach((resolve) => resolve(undefined));
    await Promise.resolve();
    expect(settled).toBe(false);
    pending[8](undefined);
    const result = await done;
    if (!result.ok) throw new Error(result.error);
    const data = result.data;
    expect(data.summary.blockedUsers).toBe(2);
    expect(data.messages).toEqual(["/platform-admin/messages/search?limit=8"]);
  });

  it("one failure fails the load with its message or the panel's text", async () => {
    const get = vi.fn(async (path: string) => {
      if (path.includes("journal") || path.includes("moderation")) throw new Error("нет доступа");
      return [];
    });
    const caller = callerByMethod({ get, post: vi.fn(), delete: vi.fn() });
    expect(await loadPanel(caller)).toEqual({ ok: false, error: "нет доступа" });
    get.mockRejectedValueOnce(new Error(""));
    expect(await loadPanel(caller, { refreshing: true })).toEqual({ ok: false, error: "Не удалось обновить admin-раздел" });
  });
});

describe("block actions", () => {
  it("a reason of spaces sends nothing; a success names the user", async () => {
    const post = vi.fn(async () => ({}));
    const caller = callerByMethod({ get: vi.fn(), post, delete: vi.fn() });
    const anna = { id: "u1", nickname: "anna" };
    expect(await blockUser(caller, anna, "   ", null)).toEqual({ ok: false, error: null });
    expect(await blockUser(caller, anna, "spam", "message:m1")).toEqual({ ok: false, error: null });
    expect(post).not.toHaveBeenCalled();
    expect(await blockUser(caller, anna, " spam ", null)).toEqual({ ok: true, message: "Пользователь anna заблокирован." });
    expect(post).toHaveBeenCalledWith("/platform-admin/users/blocks", { user_id: "u1", reason: "spam" });
    post.mockRejectedValueOnce(new Error(""));
    expect(await blockUser(caller, anna, "spam", null)).toEqual({ ok: false, error: "Не удалось заблокировать пользователя" });
  });

  it("a failed search keeps the previous results", async () => {
    const previous = [{ id: "u1" }];
    const caller = callerByMethod({ get: vi.fn(async () => { throw new Error("x"); }), post: vi.fn(), delete: vi.fn() });
    expect(await search(caller, "users", "", previous)).toBe(previous);
  });
});
