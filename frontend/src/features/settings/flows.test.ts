import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../../service/api/errors";
import { callerByMethod, type PathHandler } from "../../service/sentPaths";
import { changeAvatar, confirmEmail, resendEmailCode, savePrivacy, saveProfile, sendFeedback } from "./flows";
import { DEFAULT_PRIVACY_EXTRAS, profileFormOf } from "./profile";
import { emptyFeedbackForm } from "./settingsWindow";

// The route caller, answered by method and path, and the reload of the user beside it.
function caller(overrides: Partial<Record<"patch" | "post", PathHandler>> & { refreshMe?: () => Promise<unknown> } = {}) {
  const routes = callerByMethod({
    patch: vi.fn(overrides.patch ?? (async () => ({}))),
    post: vi.fn(overrides.post ?? (async () => ({}))),
  });
  return Object.assign(routes, { refreshMe: vi.fn(overrides.refreshMe ?? (async () => ({}))) });
}

const user = { nickname: "anna", email: "a@x.ru", privacy_message_scope: "all", privacy_call_scope: "all" };

describe("profile and privacy saves", () => {
  it("keeps the e-mail confirmation preview and says so", async () => {
    const c = caller({ patch: async () => ({ email_confirmation: { target: "new@x.ru", dev_code: "123456" } }) });
    expect(await saveProfile(c, c.refreshMe, profileFormOf(user), user)).toEqual({
      ok: true,
      message: "Профиль обновлён. Для новых контактов введите код подтверждения ниже.",
      preview: { target: "new@x.ru", dev_code: "123456" },
    });
    expect(c.refreshMe).toHaveBeenCalled();
    const invalid = caller();
    expect((await saveProfile(invalid, invalid.refreshMe, { ...profileFormOf(user), nickname: "a" }, user)).ok).toBe(false);
    expect(invalid.patch).not.toHaveBeenCalled();
  });

  it("writes the extras only after the service accepted the scopes", async () => {
    const setItem = vi.fn();
    const storage = { getItem: () => null, setItem };
    const extras = { ...DEFAULT_PRIVACY_EXTRAS, activityVisible: false };
    const failing = caller({ patch: async () => { throw new Error(""); } });
    expect(await savePrivacy(failing, failing.refreshMe, storage, user, { message: "friends", call: "none" }, extras)).toEqual({ ok: false, error: "Не удалось сохранить приватность" });
    expect(setItem).not.toHaveBeenCalled();
    const ok = caller();
    expect(await savePrivacy(ok, ok.refreshMe, storage, user, { message: "friends", call: "none" }, extras)).toEqual({ ok: true, message: "Настройки приватности сохранены." });
    expect(setItem).toHaveBeenCalledWith("vl:privacy:extras", JSON.stringify(extras));
    expect(await savePrivacy(ok, ok.refreshMe, storage, { nickname: "x" }, { message: "all", call: "all" }, extras)).toBeNull();
  });

  it("a failed avatar preparation uploads nothing", async () => {
    const c = caller();
    const canvas = { decode: async () => { throw new Error("bad"); }, draw: async () => null };
    expect(await changeAvatar(c, c.refreshMe, new File(["x"], "a.png", { type: "image/png" }), canvas)).toEqual({ ok: false, error: "Не удалось прочитать изображение" });
    expect(c.post).not.toHaveBeenCalled();
  });
});

describe("feedback sending", () => {
  const context = { page: "/hub/42", clientVersion: "1.0.3", deviceKind: "desktop", userAgent: "UA" };
  const form = { ...emptyFeedbackForm("a@x.ru"), message: "идея", consent: true };
  const antiAbuse = (code: string) => new ApiError("x", { status: 403, code, rawMessage: code });

  it("runs the invisible captcha without a held token and sends its mode", async () => {
    const c = caller();
    const run = vi.fn(async () => "tok");
    expect(await sendFeedback(c, form, context, { token: null, forcedShown: false }, run)).toEqual({ ok: true });
    expect(run).toHaveBeenCalledWith("invisible");
    expect(c.post).toHaveBeenCalledWith("/feedback", expect.objectContaining({ server_id: "42" }), { captchaToken: "tok", captchaMode: "invisible" });
    await sendFeedback(c, form, context, { token: "held", forcedShown: true }, run);
    expect(c.post).toHaveBeenLastCalledWith("/feedback", expect.anything(), { captchaToken: "held", captchaMode: "forced" });
    expect(run).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["captcha_required", { token: "held", forcedShown: true }],
    ["captcha_failed", { token: null, forcedShown: false }],
    ["too_many_attempts", { token: "held", forcedShown: false }],
  ])("%s", async (code, captcha) => {
    const c = caller({ post: async () => { throw antiAbuse(code); } });
    const result = await sendFeedback(c, form, context, { token: "held", forcedShown: false }, vi.fn());
    expect(result.ok === false && result.captcha).toEqual(captcha);
  });
});

describe("a change the service made stays made when the reload of the user fails", () => {
  const reloadFails = () => caller({ refreshMe: async () => { throw new Error("reload failed"); } });
  const png = new File([new Uint8Array([1])], "a.png", { type: "image/png" });
  const canvas = { decode: async () => ({ width: 1, height: 1 }), draw: async () => null };
  it.each([
    ["profile save", (c: ReturnType<typeof caller>) => saveProfile(c, c.refreshMe, profileFormOf(user), user), "Профиль обновлён."],
    ["avatar", (c: ReturnType<typeof caller>) => changeAvatar(c, c.refreshMe, png, canvas), "Аватар обновлён."],
    ["e-mail code", (c: ReturnType<typeof caller>) => confirmEmail(c, c.refreshMe, "123456"), "Почта подтверждена."],
  ])("%s", async (_label, run, message) => {
    expect(await run(reloadFails())).toMatchObject({ ok: true, message });
  });

  it("a pending address in the saved record asks for its code even when the reload answers nothing", async () => {
    const c = caller({ patch: async () => ({ pending_email: "new@x.ru" }), refreshMe: async () => undefined });
    expect(await saveProfile(c, c.refreshMe, profileFormOf(user), user)).toMatchObject({ message: "Профиль обновлён. Для новых контактов введите код подтверждения ниже." });
  });
});

describe("e-mail confirmation", () => {
  it("needs a code, then reloads the user; resend keeps the new preview", async () => {
    const c = caller({ post: async () => ({ target: "new@x.ru" }) });
    expect(await confirmEmail(c, c.refreshMe, " ")).toEqual({ ok: false, error: "Введите код подтверждения" });
    expect(c.post).not.toHaveBeenCalled();
    expect(await confirmEmail(c, c.refreshMe, "123456")).toEqual({ ok: true, message: "Почта подтверждена." });
    expect(c.refreshMe).toHaveBeenCalled();
    expect(await resendEmailCode(c)).toEqual({ ok: true, message: "Новый код для почты подготовлен.", preview: { target: "new@x.ru" } });
  });
});
