import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../../service/api/errors";
import { callerByMethod } from "../../service/sentPaths";
import { banMember, createInvite, deactivateInvite, joinByInvite, saveRole } from "./flows";
import { parseInvitePreview } from "./invites";
import { parseAdminMembers } from "./members";

function caller() {
  return callerByMethod({ get: vi.fn(), post: vi.fn(async () => ({})), put: vi.fn(async () => ({})), patch: vi.fn(async () => ({})), delete: vi.fn(async () => ({})) });
}

const [member] = parseAdminMembers([{ user_id: "u1", nickname: "anna" }]);

describe("server settings actions", () => {
  it("refused inputs send nothing", async () => {
    const c = caller();
    for (const duration of ["1ч", "-5", ""]) {
      expect((await banMember(c, "s1", member, duration, "spam", 0)).ok).toBe(false);
    }
    const past = new Date(2026, 0, 1, 12, 0).getTime();
    expect(await createInvite(c, "s1", "2026-01-01T11:59", "0", past)).toEqual({ ok: false, error: "Дата окончания должна быть в будущем" });
    expect((await saveRole(c, "s1", { name: "x", color: "#12345", permissions: 0n, displaySeparately: false }, null)).ok).toBe(false);
    expect(c.post).not.toHaveBeenCalled();
  });

  it("an empty invite form sends {}; a permanent ban has no end", async () => {
    const c = caller();
    await createInvite(c, "s1", "", "0", 0);
    expect(c.post).toHaveBeenCalledWith("/servers/s1/invites", {});
    const banned = await banMember(c, "s1", member, "0", "", 0);
    expect(c.post).toHaveBeenLastCalledWith("/servers/s1/bans/u1", { duration_seconds: 0, reason: "" });
    expect(banned.ok && banned.value).toMatchObject({ isBanned: true, bannedUntil: null });
    await deactivateInvite(c, "s 1", "c/d");
    expect(c.delete).toHaveBeenCalledWith("/servers/s%201/invites/c%2Fd");
  });
});

describe("invite page join", () => {
  const preview = (access: Record<string, unknown>, invite: Record<string, unknown> = {}) => parseInvitePreview({ invite, server: { name: "S" }, access });
  const captcha = { token: null, forcedShown: false };
  const run = vi.fn(async () => "tok");

  it.each([
    ["rules not accepted", preview({ rules_enabled: true, rules_text: "Будьте вежливы" }), "Сначала подтвердите правила сервера."],
    ["expired", preview({}, { expires_at: "2020-01-01T00:00:00Z" }), "Срок действия приглашения истёк."],
    ["full", preview({}, { max_uses: 5, uses: 7 }), "По этой ссылке вступило максимальное количество человек."],
  ])("%s is refused before a request", async (_label, p, error) => {
    const c = caller();
    const result = await joinByInvite(c, { code: "abc", preview: p, rulesAccepted: false, chosen: {}, typed: {}, now: Date.now() }, captcha, run);
    expect(result).toEqual({ ok: false, error, captcha });
    expect(c.post).not.toHaveBeenCalled();
  });

  it("applies with the answers and the captcha headers", async () => {
    const c = caller();
    const p = preview({ mode: "application", questions: [{ id: "q1", kind: "short_text", prompt: "?" }] });
    const result = await joinByInvite(c, { code: "abc", preview: p, rulesAccepted: false, chosen: {}, typed: { q1: "hi" }, now: 0 }, captcha, run);
    expect(result).toEqual({ ok: true, kind: "applied" });
    expect(c.post).toHaveBeenCalledWith("/invites/abc/applications", { accept_rules: false, answers: [{ question_id: "q1", text: "hi" }] }, { captchaToken: "tok", captchaMode: "invisible" });
  });

  it("a ban with a reason becomes its line; a forced captcha is shown on demand", async () => {
    const c = caller();
    c.post.mockRejectedValueOnce(new ApiError("Доступ запрещён", { status: 403, rawMessage: "banned: spam" }));
    const input = { code: "abc", preview: preview({}), rulesAccepted: false, chosen: {}, typed: {}, now: 0 };
    expect(await joinByInvite(c, input, captcha, run)).toMatchObject({ ok: false, error: "Вы заблокированы на сервере. Причина: spam" });
    c.post.mockRejectedValueOnce(new ApiError("x", { status: 403, code: "captcha_required", rawMessage: "x" }));
    expect(await joinByInvite(c, input, captcha, run)).toMatchObject({ ok: false, captcha: { forcedShown: true } });
  });

  it.each([
    ["SMARTCAPTCHA_SCRIPT_FAILED", "Не удалось загрузить SmartCaptcha."],
    ["SMARTCAPTCHA_MISSING_GLOBAL", "Не удалось загрузить SmartCaptcha."],
    ["SMARTCAPTCHA_FAILED", "Не удалось пройти проверку SmartCaptcha."],
    ["SMARTCAPTCHA_EXPIRED", "Срок действия проверки истёк. Пройдите её ещё раз."],
  ])("a captcha that fails with %s reads in Russian when joining and applying", async (code, text) => {
    const failing = vi.fn(async () => {
      throw new Error(code);
    });
    for (const access of [{}, { mode: "application" }]) {
      const input = { code: "abc", preview: preview(access), rulesAccepted: false, chosen: {}, typed: {}, now: 0 };
      expect(await joinByInvite(caller(), input, captcha, failing)).toMatchObject({ ok: false, error: text });
    }
  });
});
