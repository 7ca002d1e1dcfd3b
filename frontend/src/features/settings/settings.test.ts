import { describe, expect, it, vi } from "vitest";
import { callerByMethod } from "../../service/sentPaths";
import {
  AVATAR_MAX_BYTES,
  type AvatarCanvas,
  browserAvatarCanvas,
  prepareAvatar,
  privacyPatch,
  profileFormOf,
  profilePatch,
  readPrivacyExtras } from "./profile";
import {
  SessionsStore,
  TwoFactorStore,
  backupCodesFileText,
  parseTwoFactorSetup,
  remainingCodesText,
  sessionLine } from "./security";
import {
  closeTarget,
  emptyFeedbackForm,
  feedbackBody,
  feedbackEntryLines,
  parseFeedbackInbox,
  loadStaffFlag,
  returnPath,
  sectionFromQuery,
  windowTitle } from "./settingsWindow";

const user = { id: "u1", nickname: "anna", email: "a@x.ru", privacy_message_scope: "friends", privacy_call_scope: "none" };

describe("profile save", () => {
  it.each([
    ["a", "Никнейм должен быть длиной от 2 до 20 символов."],
    ["   ", "Никнейм обязателен."],
    ["x".repeat(21), "Никнейм должен быть длиной от 2 до 20 символов."],
    [" ab ", null],
  ])("nickname %j", (nickname, error) => {
    const result = profilePatch({ ...profileFormOf(user), nickname }, user);
    expect(result.ok ? null : result.error).toBe(error);
  });

  it("trims fields, sends blank status as null and keeps the user's scopes", () => {
    const form = { ...profileFormOf(user), firstName: " Анна ", statusText: "   ", statusEmoji: "🎮" };
    const result = profilePatch(form, user);
    expect(result.ok && result.body).toMatchObject({
      first_name: "Анна",
      custom_status_text: null,
      custom_status_emoji: "🎮",
      profile_banner_theme: "aurora",
      privacy_message_scope: "friends",
      privacy_call_scope: "none",
    });
  });

  it("leaves out scopes the user record lacks instead of widening them to all", () => {
    const bare = { nickname: "anna" };
    const result = profilePatch(profileFormOf(bare), bare);
    expect(result.ok).toBe(true);
    if (result.ok) {
      expect(result.body).not.toHaveProperty("privacy_message_scope");
      expect(result.body).not.toHaveProperty("privacy_call_scope");
    }
  });

  it("privacy save needs an e-mail", () => {
    expect(privacyPatch({ nickname: "anna" }, "friends", "none")).toBeNull();
    expect(privacyPatch(user, "all", "friends")).toEqual({
      nickname: "anna", first_name: "", last_name: "", email: "a@x.ru", privacy_message_scope: "all", privacy_call_scope: "friends",
    });
  });
});

describe("privacy extras", () => {
  it.each([
    [null, { activityVisible: true, friendInvitesScope: "all", profileVisibility: "all" }],
    ["{broken", { activityVisible: true, friendInvitesScope: "all", profileVisibility: "all" }],
    ['{"friendInvitesFromAll":false}', { activityVisible: true, friendInvitesScope: "mutuals", profileVisibility: "all" }],
    ['{"activityVisible":0,"profileVisibility":"friends"}', { activityVisible: true, friendInvitesScope: "all", profileVisibility: "friends" }],
    ['{"activityVisible":false,"friendInvitesScope":"mutuals"}', { activityVisible: false, friendInvitesScope: "mutuals", profileVisibility: "all" }],
  ])("%s", (raw, expected) => {
    expect(readPrivacyExtras(raw)).toEqual(expected);
  });
});

function fakeCanvas(width: number, height: number, outBytes = 100) {
  const draw = vi.fn(async (_i: unknown, _w: number, _h: number, type: string) => new Blob([new Uint8Array(outBytes)], { type }));
  const canvas: AvatarCanvas = { decode: async () => ({ width, height }), draw };
  return { canvas, draw };
}

describe("avatar preparation", () => {
  it.each([
    ["a.png", "image/png", 4000, 1000, [1024, 256, "image/png"], "a.png"],
    ["b.jpeg", "image/jpeg", 600, 400, [600, 400, "image/jpeg"], "b.jpg"],
    ["c.webp", "image/webp", 500, 2000, [256, 1024, "image/jpeg"], "c.jpg"],
  ] as const)("%s", async (name, type, w, h, drawn, outName) => {
    const { canvas, draw } = fakeCanvas(w, h);
    const result = await prepareAvatar(new File(["x"], name, { type }), canvas);
    expect(draw.mock.calls[0].slice(1, 4)).toEqual(drawn);
    expect(result.ok && result.body.name).toBe(outName);
  });

  it("refuses non-images and results above 5 MiB, keeps the input without a surface", async () => {
    expect(await prepareAvatar(new File(["x"], "a.txt", { type: "text/plain" }), fakeCanvas(1, 1).canvas)).toEqual({
      ok: false, error: "Поддерживаются только изображения",
    });
    const big = await prepareAvatar(new File(["x"], "a.png", { type: "image/png" }), fakeCanvas(10, 10, AVATAR_MAX_BYTES + 1).canvas);
    expect(big).toEqual({ ok: false, error: "Итоговый файл аватара превышает 5 МБ" });
    const input = new File(["x"], "a.png", { type: "image/png" });
    const noSurface: AvatarCanvas = { decode: async () => ({ width: 10, height: 10 }), draw: async () => null };
    expect(await prepareAvatar(input, noSurface)).toEqual({ ok: true, body: input });
  });

  it("uploads the file as it is where the browser has no image decoding surface", async () => {
    expect(typeof globalThis.createImageBitmap).toBe("undefined");
    const input = new File(["x"], "a.webp", { type: "image/webp" });
    expect(await prepareAvatar(input, browserAvatarCanvas)).toEqual({ ok: true, body: input });
    const big = new File([new Uint8Array(AVATAR_MAX_BYTES + 1)], "a.png", { type: "image/png" });
    expect(await prepareAvatar(big, browserAvatarCanvas)).toEqual({ ok: false, error: "Итоговый файл аватара превышает 5 МБ" });
  });
});

describe("two-factor records", () => {
  it("writes the backup codes file line by line", () => {
    expect(backupCodesFileText(["AAA", "BBB"])).toBe(
      "Velmora backup codes\n\nAAA\nBBB\n\nКаждый код можно использовать один раз.\n",
    );
    expect(remainingCodesText(3)).toBe("Осталось кодов: 3.");
    expect(remainingCodesText(undefined)).toBe("Осталось кодов: 0.");
  });

  it("keeps the service's otpauth text and builds one from a bare secret", () => {
    const given = "otpauth://totp/Velmora:anna?secret=ABC&issuer=Velmora";
    expect(parseTwoFactorSetup({ provisioning_url: given, secret: "ABC" })?.provisioningUrl).toBe(given);
    expect(parseTwoFactorSetup({ secret: "ab cd" }, "anna")?.provisioningUrl).toBe(
      "otpauth://totp/Velmora%3Aanna?secret=ABCD&issuer=Velmora",
    );
    expect(parseTwoFactorSetup({ provisioning_url: "https://x" })).toBeNull();
  });
});

describe("sessions", () => {
  const list = [
    { id: "1", is_current: true, user_agent: "", ip: "", created_at: "", last_seen_at: "garbage" },
    { id: "2", user_agent: "Firefox", ip: "1.2.3.4", created_at: "2026-01-01T10:00:00Z" },
  ];

  it("ending one reloads the whole list and never ends the current one", async () => {
    const caller = callerByMethod({ get: vi.fn(async () => list), post: vi.fn(), delete: vi.fn(async () => ({})) });
    const store = new SessionsStore(caller);
    await store.load();
    expect(sessionLine(store.snapshot().sessions[0])).toBe("IP: неизвестно • Создана: Неизвестно • Активность: garbage");
    await store.end("1");
    expect(caller.delete).not.toHaveBeenCalled();
    await store.end("2");
    expect(caller.delete).toHaveBeenCalledWith("/auth/sessions/2");
    expect(caller.get).toHaveBeenCalledTimes(2);
    expect(store.lines.snapshot().success).toBe("Сессия завершена.");
  });

  it("failures become the error line, keep the list and clear the loading flag", async () => {
    const caller = callerByMethod({
      get: vi.fn(async () => list),
      post: vi.fn(async () => { throw new Error("нет сети"); }),
      delete: vi.fn(async () => { throw new Error(""); }),
    });
    const store = new SessionsStore(caller);
    await store.load();
    await expect(store.endOthers()).resolves.toBeUndefined();
    expect(store.lines.snapshot().error).toBe("нет сети");
    await store.end("2");
    expect(store.lines.snapshot().error).toBe("Не удалось завершить сессию");
    caller.get.mockRejectedValueOnce(new Error("down"));
    await store.load();
    expect(store.snapshot().loading).toBe(false);
    expect(store.lines.snapshot().error).toBe("down");
    expect(store.snapshot().sessions).toHaveLength(2);
  });
});

describe("settings window", () => {
  it("reads the tab and hides the admin title without the staff flag", () => {
    expect(sectionFromQuery(new URLSearchParams("tab=admin"))).toBe("admin");
    expect(sectionFromQuery(new URLSearchParams("tab=nope"))).toBeNull();
    expect(windowTitle("admin", false)).toBe("Настройки");
    expect(windowTitle("admin", true)).toBe("Администрирование");
  });

  it("asks the staff flag only with a user and reads failures as false", async () => {
    const get = vi.fn(async () => ({ allowed: true }));
    expect(await loadStaffFlag(callerByMethod({ get }), null)).toBe(false);
    expect(get).not.toHaveBeenCalled();
    expect(await loadStaffFlag(callerByMethod({ get }), "u1")).toBe(true);
    expect(get).toHaveBeenCalledWith("/feedback/admin/access");
    expect(await loadStaffFlag(callerByMethod({ get: async () => { throw new Error("x"); } }), "u1")).toBe(false);
  });

  it.each([
    ["/hub/42/c/1", null, "/settings", "/hub/42/c/1", "/hub/42/c/1"],
    [undefined, " /friends ", "/settings", "/friends", "/friends"],
    [undefined, null, "/settings", "/settings", null],
    [undefined, "/settings", "/x", "/settings", null],
  ])("return path from %j / %j", (from, stored, current, expectedReturn, expectedClose) => {
    expect(returnPath(from, stored, current)).toBe(expectedReturn);
    expect(closeTarget(from, stored)).toBe(expectedClose);
  });

  it("checks feedback and sends the return path's server id", () => {
    const context = { page: "/hub/42/c/7", clientVersion: "1.0.3", deviceKind: "desktop", userAgent: "UA" };
    const form = { ...emptyFeedbackForm("a@x.ru"), message: "  " };
    expect(feedbackBody(form, context)).toEqual({ ok: false, error: "Опишите проблему, идею или замечание, чтобы мы могли разобраться." });
    expect(feedbackBody({ ...form, message: "idea" }, context)).toEqual({ ok: false, error: "Нужно подтвердить согласие на сбор технической информации для анализа отзыва." });
    const sent = feedbackBody({ ...form, message: " idea ", consent: true }, context);
    expect(sent.ok && sent.body).toMatchObject({ message: "idea", server_id: "42", contact_email: "a@x.ru", topic: "Идея" });
    const elsewhere = feedbackBody({ ...form, message: "x", consent: true }, { ...context, page: "/friends" });
    expect(elsewhere.ok && elsewhere.body.server_id).toBeNull();
  });
});

describe("two-factor block", () => {
  function store(answers: Record<string, unknown>) {
    const post = vi.fn(async (path: string) => {
      const answer = answers[path];
      if (answer instanceof Error) throw answer;
      return typeof answer === "function" ? answer() : answer;
    });
    const refreshMe = vi.fn(async () => ({}));
    return { s: new TwoFactorStore(callerByMethod({ post }), refreshMe, "anna"), post, refreshMe };
  }

  it("set-up, cancel and a new set-up ask for a new secret; enabling without codes opens no dialog", async () => {
    let n = 0;
    const { s, post, refreshMe } = store({
      "/users/me/2fa/setup": () => ({ secret: `S${++n}`, provisioning_url: `otpauth://totp/x?secret=S${n}` }),
      "/users/me/2fa/enable": { backup_codes: [] },
    });
    await s.startSetup();
    s.cancelSetup();
    await s.startSetup();
    expect(s.snapshot().setup?.secret).toBe("S2");
    s.setCode("12a34567");
    await s.enable();
    expect(post).toHaveBeenLastCalledWith("/users/me/2fa/enable", { code: "123456" });
    expect(refreshMe).toHaveBeenCalledTimes(1);
    expect(s.snapshot()).toMatchObject({ setup: null, code: "", codesDialogOpen: false });
    expect(s.lines.snapshot().success).toBe("2FA включена. Сохраните backup codes в надёжном месте.");
  });

  it("regenerate upper-cases the code and opens the new codes; failures use the block's line", async () => {
    const { s, post } = store({
      "/users/me/2fa/backup-codes/regenerate": { backup_codes: ["A1", "B2"] },
      "/users/me/2fa/disable": new Error(""),
    });
    await s.regenerate("pw", "abcd-1234");
    expect(post).toHaveBeenCalledWith("/users/me/2fa/backup-codes/regenerate", { password: "pw", code: "ABCD-1234" });
    expect(s.snapshot()).toMatchObject({ backupCodes: ["A1", "B2"], codesDialogOpen: true });
    expect(await s.disable("pw", "x")).toBe(false);
    expect(s.snapshot()).toMatchObject({ busy: false, backupCodes: ["A1", "B2"] });
    expect(s.lines.snapshot()).toEqual({ error: "Не удалось отключить 2FA", success: "" });
  });
});

describe("feedback inbox", () => {
  it("fills missing values", () => {
    const [entry] = parseFeedbackInbox([{ id: 1, user_login: "anna", user_nickname: "Аня", page: "/hub", server_name: "S", allow_contact: true }]);
    expect(feedbackEntryLines(entry, (t) => t)).toEqual({
      author: "@anna · Аня",
      where: " · /hub · S",
      client: ["Версия: n/a", "Устройство: web", "IP: n/a"],
      contact: ["Связаться можно: Да", "Контакт: Не указан", "User ID: —", "Server ID: —"],
    });
  });
});
