import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetApiClientState } from "../../service/api/client";
import { click, json, mountPage, serviceError, settle, type, until, type Call, type Mounted } from "./testPage";

let page: Mounted | undefined;

beforeEach(() => {
  resetApiClientState();
  window.localStorage.clear();
  window.sessionStorage.clear();
});

afterEach(() => {
  page?.unmount();
  page = undefined;
  vi.unstubAllGlobals();
});

const field = (name: string) => page!.container.querySelector(`[name="${name}"]`) as HTMLInputElement | null;
const errorLine = () => page!.container.querySelector('[data-line="error"]')?.textContent ?? "";
const infoLine = () => page!.container.querySelector('[data-line="info"]')?.textContent ?? "";
const logins = () => page!.calls.filter((c) => c.path === "/auth/login");
// The captcha widget's code arrives when a form first shows it.
const captchaWidget = () => until(() => page!.container.querySelector(".vl-smartcaptcha"), "the captcha widget");

async function signIn(login: string, password: string) {
  type(field("email_or_login"), login);
  type(field("password"), password);
  await click(field("submit"));
  await settle();
}

const signedIn = (call: Call) =>
  call.path === "/auth/login"
    ? json(200, { access_token: "at", refresh_token: "rt" })
    : json(200, { id: "u1", nickname: "Alice", status: "online" });

describe("sign-in page", () => {
  it("checks the form before sending anything", async () => {
    page = await mountPage("/login", signedIn);
    expect(document.activeElement).toBe(field("email_or_login"));
    await click(field("submit"));
    expect(errorLine()).toBe("Укажите email или логин.");
    type(field("email_or_login"), "alice");
    await click(field("submit"));
    expect(errorLine()).toBe("Укажите пароль.");
    expect(page.calls).toEqual([]);
  });

  it("signs in with the trimmed login and lands on the hub", async () => {
    page = await mountPage("/login", signedIn);
    await signIn("  alice  ", "secret");
    expect(logins()[0].body).toEqual({ email_or_login: "alice", password: "secret" });
    expect(page.location()).toBe("/hub");
  });

  it("a wrong password clears only the password and focuses it", async () => {
    page = await mountPage("/login", () => serviceError(401, "invalid_credentials", "invalid credentials"));
    await signIn("alice", "wrong");
    expect(errorLine()).toBe("Неверные данные для авторизации");
    expect(page.container.querySelector('[data-line="error"]')!.getAttribute("data-field")).toBe("password");
    expect(field("email_or_login")!.value).toBe("alice");
    expect(field("password")!.value).toBe("");
    await settle(1);
    expect(document.activeElement).toBe(field("password"));
  });

  it("asks for the two-factor code, then sends it upper-cased; a wrong code asks again", async () => {
    page = await mountPage("/login", (call) => {
      if (call.path !== "/auth/login") return json(200, { id: "u1" });
      if (!call.body.two_factor_code) return json(200, { requires_two_factor: true });
      return call.body.two_factor_code === "ABCD-EFGH"
        ? json(200, { access_token: "at", refresh_token: "rt" })
        : serviceError(401, "invalid_two_factor_code", "invalid two factor code");
    });
    await signIn("alice", "secret");
    expect(field("two_factor_code")).not.toBeNull();
    await click(field("submit"));
    expect(errorLine()).toBe("Введите код 2FA или один из backup codes.");
    type(field("two_factor_code"), "000000");
    await click(field("submit"));
    await settle();
    expect(errorLine()).toBe("Проверьте код TOTP или один из backup codes.");
    expect(field("password")!.value).toBe("secret");
    type(field("two_factor_code"), "abcd-efgh");
    expect(field("two_factor_code")!.value).toBe("ABCD-EFGH");
    await click(field("submit"));
    await settle();
    expect(logins()[logins().length - 1].body.two_factor_code).toBe("ABCD-EFGH");
    expect(page.location()).toBe("/hub");
  });

  it("an unverified address shows the verification step; a confirmed code clears it", async () => {
    page = await mountPage("/login", (call) => {
      if (call.path === "/auth/login") return json(200, { requires_email_verification: true, verification_email: "a@x.test" });
      if (call.path === "/auth/email-verification/request") return json(200, { email: "a@x.test", dev_code: "424242" });
      if (call.path === "/auth/email-verification/confirm") {
        return call.body.code === "424242" ? json(200, {}) : serviceError(400, "invalid_code", "invalid email verification code");
      }
      return json(404, {});
    });
    await signIn("alice", "secret");
    expect(infoLine()).toBe("Сначала подтвердите почту, затем вход станет доступен.");
    expect(page.container.textContent).toContain("Адрес a@x.test ещё не подтверждён.");
    await click(field("resend-code"));
    await settle();
    expect(infoLine()).toBe("Новый код подтверждения подготовлен.");
    expect(page.container.textContent).toContain("Dev-код: 424242");
    type(field("verification_code"), "11 11 11 9");
    expect(field("verification_code")!.value).toBe("111111");
    await click(field("confirm-email"));
    await settle();
    expect(errorLine()).toBe("Неверный код подтверждения email.");
    type(field("verification_code"), "424242");
    await click(field("confirm-email"));
    await settle();
    expect(page.calls[page.calls.length - 1].body).toEqual({ email_or_login: "a@x.test", code: "424242" });
    expect(infoLine()).toBe("Почта подтверждена. Теперь можно войти.");
    expect(field("verification_code")).toBeNull();
  });

  it("a captcha demand is met by one invisible run; a two-factor answer then only shows the field", async () => {
    page = await mountPage("/login", (call) => {
      if (call.path !== "/auth/login") return json(200, { id: "u1" });
      if (!call.headers.get("X-Captcha-Token")) {
        return serviceError(403, "captcha_required", "captcha required", { captcha_mode: "invisible" });
      }
      return json(200, { requires_two_factor: true });
    });
    await signIn("alice", "secret");
    expect(logins()).toHaveLength(2);
    expect(logins()[1].headers.get("X-Captcha-Mode")).toBe("invisible");
    expect(logins()[1].body.captcha_mode).toBe("invisible");
    expect(field("two_factor_code")).not.toBeNull();
    expect(errorLine()).toBe("");
  });

  it("a forced captcha is shown and its token goes with the next sign-in", async () => {
    page = await mountPage("/login", (call) => {
      if (call.path !== "/auth/login") return json(200, { id: "u1" });
      if (!call.headers.get("X-Captcha-Token")) {
        return serviceError(403, "captcha_required", "captcha required", { captcha_mode: "forced_captcha" });
      }
      return json(200, { access_token: "at", refresh_token: "rt" });
    });
    await signIn("alice", "secret");
    expect(logins()).toHaveLength(1);
    expect(page.container.textContent).toContain("Дополнительная проверка входа");
    await captchaWidget();
    await settle();
    expect(infoLine()).toBe("Проверка пройдена. Повторите вход.");
    await click(field("submit"));
    await settle();
    expect(logins()[1].headers.get("X-Captcha-Mode")).toBe("forced");
    expect(logins()[1].body).toMatchObject({ captcha_mode: "forced" });
    expect(page.location()).toBe("/hub");
  });

  it("ignores a second submit while one runs", async () => {
    let answer!: (r: Response) => void;
    page = await mountPage("/login", (call) =>
      call.path === "/auth/login" ? new Promise<Response>((r) => (answer = r)) : json(200, { id: "u1" }),
    );
    type(field("email_or_login"), "alice");
    type(field("password"), "secret");
    await click(field("submit"));
    expect(field("submit")!.disabled).toBe(true);
    await click(field("submit"));
    expect(logins()).toHaveLength(1);
    answer(json(200, { access_token: "at", refresh_token: "rt" }));
    await settle();
    expect(page.location()).toBe("/hub");
  });
});

describe("password reset", () => {
  // The dialog's code arrives when it is first opened.
  const openReset = async () => {
    await click(field("forgot"));
    await until(() => field("reset_email"), "the reset dialog");
  };

  it.each([
    ["alice@example.test", "", "alice@example.test"],
    ["alice", "", ""],
    ["alice@example.test", "other@example.test", "other@example.test"],
  ])("login %s with reset e-mail %j opens with %j", async (login, before, after) => {
    page = await mountPage("/login", () => json(200, {}));
    type(field("email_or_login"), login);
    if (before) {
      await openReset();
      type(field("reset_email"), before);
      await click(field("reset-close"));
    }
    await openReset();
    expect(field("reset_email")!.value).toBe(after);
  });

  it.each([
    ["forced_captcha", "forced", 1],
    ["invisible", "invisible", 2],
  ])("a %s captcha demand on the code request is met, then the code is prepared", async (mode, sentMode, callsBeforeClick) => {
    const requests = () => page!.calls.filter((c) => c.path === "/auth/password-reset/request");
    page = await mountPage("/login", (call) => {
      if (call.path !== "/auth/password-reset/request") return json(404, {});
      if (!call.headers.get("X-Captcha-Token")) return serviceError(403, "captcha_required", "captcha required", { captcha_mode: mode });
      return json(200, { dev_code: "555555" });
    });
    await openReset();
    type(field("reset_email"), "a@x.test");
    await click(field("reset-request"));
    await settle();
    expect(requests()).toHaveLength(callsBeforeClick);
    if (sentMode === "forced") {
      expect(page.container.textContent).toContain("Подтвердите SmartCaptcha");
      await captchaWidget();
      await settle();
      expect(infoLine()).toBe("Проверка пройдена. Нажмите «Получить код» ещё раз.");
      await click(field("reset-request"));
      await settle();
    }
    expect(requests()).toHaveLength(2);
    expect(requests()[1].headers.get("X-Captcha-Mode")).toBe(sentMode);
    expect(infoLine()).toBe("Код восстановления подготовлен.");
    expect(page.container.textContent).not.toContain("Подтвердите SmartCaptcha");
    expect(field("reset_code")).not.toBeNull();
  });

  it("requests a code, then sets the new password and closes", async () => {
    page = await mountPage("/login", (call) => {
      if (call.path === "/auth/password-reset/request") return json(200, { dev_code: "777777" });
      if (call.path === "/auth/password-reset/confirm") return json(200, {});
      return json(404, {});
    });
    await openReset();
    type(field("reset_email"), " a@x.test ");
    await click(field("reset-request"));
    await settle();
    expect(infoLine()).toBe("Код восстановления подготовлен.");
    expect(page.container.textContent).toContain("Dev-код: 777777");
    type(field("reset_code"), "777-777");
    type(field("new_password"), "newpassword");
    type(field("new_password_repeat"), "newpassword");
    await click(field("reset-confirm"));
    await settle();
    expect(page.calls[page.calls.length - 1].body).toEqual({
      email: "a@x.test",
      code: "777777",
      new_password: "newpassword",
      new_password_repeat: "newpassword",
    });
    expect(page.container.querySelector('[data-dialog="password-reset"]')).toBeNull();
    expect(infoLine()).toBe("Пароль обновлён. Теперь можно войти с новым паролем.");
  });
});
