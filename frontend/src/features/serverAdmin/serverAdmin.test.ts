import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../../service/api/errors";
import { callerByPath } from "../../service/sentPaths";
import { linkOrigin } from "../../platform/linkOrigin";
import {
  accessBody,
  addOption,
  canSaveAccess,
  changeKind,
  joinLink,
  parseAccessSettings,
  removeOption,
  removeQuestion } from "./access";
import {
  LANDING_RETRY_MS,
  acceptFailureText,
  applicationAnswers,
  applyFailureText,
  defaultExpiry,
  expiryPreview,
  inviteCreateBody,
  inviteLink,
  isInviteFull,
  leaveInvitePage,
  remainingUses,
  serverLandingRoute,
  usesText,
  visibleInvites,
  withExpiryDate,
  withExpiryTime } from "./invites";
import { BAN_DURATION_TEXT, adminMemberName, banBody, banMarkTitle, bannedMember, parseAdminMembers, shownRoleNames } from "./members";
import { parseAdminRoles, roleBody, savedRole, toggleBit } from "./roles";
import {
  isOwner,
  isServerIdShaped,
  mayConfirmDeletion,
  mayOpenWindow,
  serverSections,
  settingsReturnPath,
  windowBaseMask } from "./serverWindow";

const SERVER = "0f8b1c2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const bit = (n: number) => 1n << BigInt(n);

describe("server settings window", () => {
  it.each([
    ["0f8b1c2e3a4d4e5f8a9b0c1d2e3f4a5b1234", true],
    [SERVER, true],
    ["abc", false],
    [SERVER.replace("0", "g"), false],
  ])("id %s", (id, ok) => {
    expect(isServerIdShaped(id)).toBe(ok);
  });

  it("opens for the owner or a holder of bits 21-25; invites only with bit 25", () => {
    const banOnly = windowBaseMask({ base_mask: String(bit(24)) });
    expect(mayOpenWindow(false, banOnly)).toBe(true);
    expect(serverSections(false, banOnly).map((s) => s.label)).not.toContain("Приглашения");
    expect(serverSections(false, bit(25)).map((s) => s.label)).toContain("Приглашения");
    expect(mayOpenWindow(false, bit(20))).toBe(false);
    expect(windowBaseMask(null)).toBe(0n);
    // A large number grants only the bits it holds.
    expect(mayOpenWindow(false, windowBaseMask({ base_mask: 2 ** 60 }))).toBe(false);
    expect(isOwner(42, { id: "42" })).toBe(true);
    expect(isOwner("42", { user_id: 42 })).toBe(true);
    expect(isOwner("", { id: "" })).toBe(false);
  });

  it.each([
    [true, "удалить ", true],
    [true, "  УДАЛИТЬ", true],
    [true, "удалит", false],
    [false, "УДАЛИТЬ", false],
  ])("deletion: owner %s typed %j", (owner, typed, ok) => {
    expect(mayConfirmDeletion(owner, typed)).toBe(ok);
  });

  it("return path skips settings paths and remembers the result", () => {
    const store = new Map<string, string>([["vl:lastHub", `/hub/${SERVER}/channel/1`]]);
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    expect(settingsReturnPath(`/hub/${SERVER}/settings/roles`, SERVER, storage)).toBe(`/hub/${SERVER}/channel/1`);
    expect(store.get(`vl:settings:returnTo:${SERVER}`)).toBe(`/hub/${SERVER}/channel/1`);
    expect(settingsReturnPath("/friends", SERVER, storage)).toBe("/friends");
    expect(settingsReturnPath(undefined, null, { getItem: () => null, setItem: vi.fn() })).toBe("/hub");
  });
});

describe("access settings", () => {
  it("application mode keeps the default question, also after removing the last one", () => {
    const loaded = parseAccessSettings({ access_mode: "application", questions: [] });
    expect(loaded.questions.map((q) => q.prompt)).toEqual(["Почему вы хотите присоединиться к серверу?"]);
    const removed = removeQuestion("application", loaded.questions, 0);
    expect(removed).toEqual([{ kind: "short_text", prompt: "Почему вы хотите присоединиться к серверу?", required: true, options: [] }]);
    expect(removeQuestion("invite_only", loaded.questions, 0)).toEqual([]);
  });

  it("polls get two options, keep at least two and at most eight", () => {
    let poll = changeKind({ kind: "short_text", prompt: "?", required: true, options: [] }, "single_choice");
    expect(poll.options).toEqual(["", ""]);
    expect(removeOption(poll, 0).options).toHaveLength(2);
    for (let i = 0; i < 10; i++) poll = addOption(poll);
    expect(poll.options).toHaveLength(8);
    expect(changeKind(poll, "long_text").options).toEqual([]);
  });

  it("saves trimmed values and refuses incomplete forms", () => {
    const settings = parseAccessSettings({
      access_mode: "application",
      rules_enabled: false,
      rules_text: "old rules",
      questions: [{ id: "q1", kind: "single_choice", prompt: " Игра? ", options: [" да ", "", "нет"] }],
    });
    expect(accessBody(settings)).toEqual({
      access_mode: "application",
      age_gate_enabled: false,
      rules_enabled: false,
      rules_text: "",
      public_category_id: null,
      questions: [{ id: "q1", kind: "single_choice", prompt: "Игра?", required: true, options: ["да", "нет"] }],
    });
    expect(canSaveAccess(settings, false)).toBe(true);
    expect(canSaveAccess({ ...settings, rulesEnabled: true, rulesText: " " }, false)).toBe(false);
    expect(canSaveAccess({ ...settings, questions: [{ ...settings.questions[0], options: ["да", " "] }] }, false)).toBe(false);
    expect(canSaveAccess({ ...settings, mode: "public" }, false)).toBe(false);
  });

  it("links for other people use the public origin in the desktop program", () => {
    const desktop = linkOrigin({ isDesktop: true, publicOrigin: "https://velmora.example/", pageOrigin: "app://local" });
    expect(joinLink(desktop, "/join/abc")).toBe("https://velmora.example/join/abc");
    expect(inviteLink(desktop, "XyZ")).toBe("https://velmora.example/invites/XyZ");
    const browser = linkOrigin({ isDesktop: false, publicOrigin: "https://velmora.example", pageOrigin: "http://127.0.0.1:5173" });
    expect(joinLink(browser, "/join/abc")).toBe("http://127.0.0.1:5173/join/abc");
    expect(joinLink(browser, "")).toBeNull();
  });
});

describe("roles", () => {
  const form = { name: "Mods", color: "#60a5fa", permissions: 0n, displaySeparately: true };

  it("masks keep bits 0 and 3 and go out as a string beyond 2^53 - 1", () => {
    const small = roleBody({ ...form, permissions: bit(1) });
    expect(small.ok && small.body.permissions).toBe(1 + 2 + 8);
    const wide = roleBody({ ...form, permissions: bit(60) });
    expect(wide.ok && wide.body.permissions).toBe((bit(60) | 9n).toString());
    expect(toggleBit(0n, 3)).toBe(9n);
    expect(toggleBit(9n, 3)).toBe(9n);
    expect(toggleBit(9n, 21)).toBe(9n | bit(21));
  });

  it.each([
    ["@everyone", { color: "#60a5fa", display_separately_in_members: true, permissions: 9 }],
    ["Admin", { name: "Mods", color: "#60a5fa", display_separately_in_members: true }],
    ["", { name: "Mods", color: "#60a5fa", display_separately_in_members: true, permissions: 9 }],
  ])("editing %j", (original, body) => {
    expect(roleBody(form, original)).toEqual({ ok: true, body });
  });

  it.each([
    ["blank name", { ...form, name: "  " }, "Название роли обязательно"],
    ["five digits", { ...form, color: "#12345" }, "Цвет должен быть в формате #RRGGBB"],
    ["no hash", { ...form, color: "60a5fa" }, "Цвет должен быть в формате #RRGGBB"],
  ])("refuses %s", (_label, bad, error) => {
    expect(roleBody(bad)).toEqual({ ok: false, error, tab: "main" });
  });

  it("a wide mask read from a JSON number is never widened to every bit", () => {
    const role = parseAdminRoles([{ id: "r", name: "Mods", permissions: 2 ** 60 }])[0];
    expect(role.permissions).toBe(bit(60));
    expect(parseAdminRoles([{ id: "r", permissions: String(bit(60) | 9n) }])[0].permissions).toBe(bit(60) | 9n);
  });

  it("a created role falls back to the sent values where the answer is silent", () => {
    const body = { name: "Mods", permissions: "9", color: "#000000", display_separately_in_members: false };
    expect(savedRole(null, body, { id: "r1", position: 4 })).toMatchObject({ id: "r1", name: "Mods", position: 4, permissions: 9n, color: "#000000" });
    expect(savedRole(null, body, {})).toBeNull();
  });
});

describe("members and bans", () => {
  const [member] = parseAdminMembers([{ user_id: "abcdef123", nickname: "", roles: [], status: "busy" }]);

  it("names, roles and presence", () => {
    expect(adminMemberName(member)).toBe("User abcdef");
    expect(adminMemberName({ ...member, nickname: "nick", lastName: "Иванов" })).toBe("Иванов");
    expect(member.status).toBe("offline");
    const roles = [1, 5, 3, 4, 2].map((p) => ({ id: String(p), name: `r${p}`, position: p }));
    expect(shownRoleNames(roles, false)).toEqual(["r5", "r4", "r3"]);
    expect(shownRoleNames(roles, true)).toHaveLength(4);
    expect(shownRoleNames([], false)).toEqual(["@everyone"]);
  });

  it.each(["1ч", "-5", "", "1.5", "1e3"])("refuses the duration %j", (duration) => {
    expect(banBody(duration, "spam")).toEqual({ ok: false, error: BAN_DURATION_TEXT });
  });

  it("duration 0 bans without an end and the mark says пермабан", () => {
    const sent = banBody(" 0 ", " spam ");
    expect(sent).toEqual({ ok: true, body: { duration_seconds: 0, reason: "spam" } });
    const banned = bannedMember(member, { duration_seconds: 0, reason: "" }, 0);
    expect(banned).toMatchObject({ isBanned: true, bannedUntil: null, banReason: null });
    expect(banMarkTitle(banned, (t) => t)).toBe("Забанен • причина: — • пермабан");
    const timed = bannedMember(member, { duration_seconds: 3600, reason: "spam" }, Date.UTC(2026, 0, 1));
    expect(banMarkTitle(timed, (t) => t)).toBe("Забанен • причина: spam • до: 2026-01-01T01:00:00.000Z");
  });
});

describe("invites", () => {
  it.each([
    [{ remainingUses: 3, maxUses: 10, uses: 1 }, 3],
    [{ remainingUses: null, maxUses: 5, uses: 7 }, 0],
    [{ remainingUses: null, maxUses: 5, uses: null }, 5],
    [{ remainingUses: null, maxUses: 0, uses: 2 }, "Без ограничения"],
    [{ remainingUses: null, maxUses: null, uses: 2 }, "Без ограничения"],
  ])("remaining of %j", (invite, remaining) => {
    expect(remainingUses(invite)).toBe(remaining);
  });

  it("uses text, full mark and the list order", () => {
    expect(usesText({ maxUses: 5, uses: 7 })).toBe("7 / 5");
    expect(usesText({ maxUses: 0, uses: 7 })).toBe("Без ограничения");
    expect(isInviteFull({ maxUses: 5, uses: 7 })).toBe(true);
    const list = visibleInvites([
      { code: "old", created_at: "2026-01-01T00:00:00Z" },
      { code: "off", created_at: "2026-03-01T00:00:00Z", is_active: false },
      { code: "new", created_at: "2026-02-01T00:00:00Z" },
      { code: "bad", created_at: "garbage" },
    ]);
    expect(list.map((i) => i.code)).toEqual(["new", "old", "bad"]);
  });

  it("expiry defaults and the pickers", () => {
    const now = new Date(2026, 4, 10, 14, 37, 12);
    expect(defaultExpiry(now)).toBe("2026-05-11T14:00");
    expect(withExpiryDate("", "2026-06-01")).toBe("2026-06-01T17:00");
    expect(withExpiryDate("2026-06-01T09:30", "2026-06-02")).toBe("2026-06-02T09:30");
    expect(withExpiryDate("2026-06-01T09:30", "")).toBe("");
    expect(withExpiryTime("", now, { hour: "08" })).toBe("2026-05-11T08:00");
    expect(expiryPreview("2026-06-01T09:30")).toBe("Выбрано: 01.06.2026, 09:30");
  });

  it.each([
    ["", "0", { ok: true, body: {} }],
    ["", "", { ok: true, body: {} }],
    ["", "5", { ok: true, body: { max_uses: 5 } }],
    ["2026-05-10T14:38", "0", { ok: true, body: { expires_in_seconds: 48 } }],
    ["2026-05-10T14:36", "0", { ok: false, error: "Дата окончания должна быть в будущем" }],
    ["2026-02-30T10:00", "0", { ok: false, error: "Укажите корректные дату и время окончания" }],
  ])("create with expiry %j and limit %j", (expiry, limit, result) => {
    expect(inviteCreateBody(expiry, limit, new Date(2026, 4, 10, 14, 37, 12).getTime())).toEqual(result);
  });

  it.each([
    [new Error("banned: spam "), "Вы заблокированы на сервере. Причина: spam"],
    [new Error("BANNED"), "Вы заблокированы на этом сервере и не можете принять приглашение."],
    [new Error("HTTP 403"), "Вы заблокированы на этом сервере и не можете принять приглашение."],
    [new Error("HTTP 4031"), "HTTP 4031"],
    [new Error(""), "Не удалось принять приглашение"],
  ])("accept failure %s", (error, text) => {
    expect(acceptFailureText(error)).toBe(text);
  });

  it("apply failures and answers", () => {
    expect(applyFailureText(new ApiError("x", { status: 404, rawMessage: "x" }))).toMatch(/^Приглашение или форма заявки/);
    const questions = [
      { id: "a", kind: "single_choice", prompt: "?", options: ["x", "y"] },
      { id: "b", kind: "single_choice", prompt: "?", options: ["x", "y"] },
      { id: "c", kind: "long_text", prompt: "?", options: [] },
    ];
    expect(applicationAnswers(questions, { a: 1 }, {})).toEqual([
      { question_id: "a", option_index: 1 },
      { question_id: "b" },
      { question_id: "c", text: "" },
    ]);
  });
});

describe("landing route after joining", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const structure = { id: SERVER, channels: [{ id: "c1", type: "text", name: "general", position: 0 }] };

  it("retries a not-found answer once after 220 ms", async () => {
    const getServer = vi
      .fn()
      .mockRejectedValueOnce(new ApiError("x", { status: 404, rawMessage: "not found" }))
      .mockResolvedValueOnce(structure);
    const route = serverLandingRoute({ server_id: SERVER }, { call: callerByPath(getServer) });
    await vi.advanceTimersByTimeAsync(LANDING_RETRY_MS - 1);
    expect(getServer).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    await expect(route).resolves.toBe(`/hub/${SERVER}/channel/c1`);
    expect(getServer).toHaveBeenCalledWith("GET", `/servers/${SERVER}`);
  });

  it("an answer without a server id leads to /hub without a request", async () => {
    const getServer = vi.fn();
    await expect(serverLandingRoute({}, { call: callerByPath(getServer) })).resolves.toBe("/hub");
    await expect(serverLandingRoute({ server_id: "7" }, { call: callerByPath(getServer) })).resolves.toBe("/hub");
    expect(getServer).not.toHaveBeenCalled();
  });
});

describe("leaving the invite page", () => {
  it.each([
    [true, "/hub/s/channel/1", "/hub/s/channel/1"],
    [true, "/invites/abc", "/hub"],
    [true, undefined, "/hub"],
    [false, "/hub/s/channel/1", "/hub"],
  ])("desktop %s, returnTo %j", (isDesktop, returnTo, target) => {
    const navigate = vi.fn();
    const closeWindow = vi.fn(() => { throw new Error("not allowed"); });
    leaveInvitePage(returnTo, { isDesktop, currentPathAndQuery: "/invites/abc", navigate, closeWindow });
    expect(navigate).toHaveBeenCalledWith(target, { replace: true });
    expect(closeWindow).toHaveBeenCalledTimes(isDesktop ? 0 : 1);
  });
});
