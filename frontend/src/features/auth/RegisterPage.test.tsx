import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetApiClientState } from "../../service/api/client";
import { check, click, json, mountPage, serviceError, settle, type, until, type Mounted } from "./testPage";

let page: Mounted | undefined;

beforeEach(() => {
  resetApiClientState();
  window.localStorage.clear();
});

afterEach(() => {
  page?.unmount();
  page = undefined;
  vi.unstubAllGlobals();
  delete (window as { vlruntime?: unknown }).vlruntime;
  delete window.__VL_DESKTOP_ADAPTERS__;
});

const field = (name: string) => page!.container.querySelector(`[name="${name}"]`) as HTMLInputElement | null;
const errorText = () => page!.container.querySelector('[data-line="error"]')?.textContent ?? "";

describe("registration in the desktop program", () => {
  it("opens the public registration page once per visit, and again on its button", async () => {
    const openExternal = vi.fn(async () => {});
    (window as { vlruntime?: unknown }).vlruntime = {};
    window.__VL_DESKTOP_ADAPTERS__ = { linksAdapter: { openExternal } } as never;
    page = await mountPage("/register", () => json(404, {}));
    await settle();
    expect(openExternal.mock.calls).toEqual([["https://site.test/register"]]);
    expect(page.container.textContent).toContain("Мы уже попытались открыть страницу регистрации в вашем браузере.");
    expect(field("login")).toBeNull();
    await click(field("open-registration"));
    expect(openExternal).toHaveBeenCalledTimes(2);
    await click(field("back-to-login"));
    expect(page.location()).toBe("/login");
  });

  it("the sign-in page's create-account button opens it outside too", async () => {
    const openExternal = vi.fn(async () => {});
    (window as { vlruntime?: unknown }).vlruntime = {};
    window.__VL_DESKTOP_ADAPTERS__ = { linksAdapter: { openExternal } } as never;
    page = await mountPage("/login", () => json(404, {}));
    await click(field("create-account"));
    expect(openExternal.mock.calls).toEqual([["https://site.test/register"]]);
    expect(page.location()).toBe("/login");
    expect(page.container.textContent).toContain("Регистрация откроется во внешнем браузере.");
  });
});

async function fillForm() {
  type(field("login"), " newbie ");
  type(field("nickname"), "Newbie");
  type(field("first_name"), "Нова");
  type(field("last_name"), "Новикова");
  type(field("email"), "newbie@example.test");
  type(field("password"), "password123");
  type(field("password_repeat"), "password123");
  check(field("terms_accepted"));
  check(field("personal_data_accepted"));
  check(field("age_confirmed"));
  // The captcha widget's code arrives when the form first shows it.
  await until(() => page!.container.querySelector(".vl-smartcaptcha"), "the captcha widget");
  await settle();
}

describe("registration in a browser", () => {
  it("registers, confirms the e-mail code and ends on the sign-in page", async () => {
    page = await mountPage("/register", (call) => {
      if (call.path === "/users/register") {
        return json(201, { id: "u9", email_verification: { email: "newbie@example.test", dev_code: "135790" } });
      }
      if (call.path === "/auth/email-verification/confirm") return json(200, {});
      return json(404, {});
    });
    await fillForm();
    await click(field("submit"));
    await settle();
    const sent = page.calls.find((c) => c.path === "/users/register")!;
    expect(sent.body).toMatchObject({
      login: "newbie",
      terms_accepted: true,
      terms_document_version: "terms-v1",
      personal_data_document_version: "privacy-v1",
      age_confirmation_version: "age-v1",
      device_kind: "web",
      captcha_mode: "forced",
    });
    expect(sent.body).not.toHaveProperty("birth_date");
    expect(sent.body.captcha_token).toMatch(/^dev-smartcaptcha-forced-/);
    expect(sent.headers.get("X-Captcha-Mode")).toBe("forced");
    expect(page.container.querySelector('[data-dialog="email-verification"]')?.textContent).toContain("Dev-код: 135790");
    expect(field("submit")!.disabled).toBe(true);
    expect(field("login")!.value).toBe("");
    type(field("verification_code"), "135790");
    await click(field("confirm-email"));
    await settle();
    expect(page.calls[page.calls.length - 1].body).toEqual({ email_or_login: "newbie@example.test", code: "135790" });
    expect(page.container.querySelector('[data-dialog="registration-done"]')?.textContent).toContain("Период охлаждения 24 часа");
    await click(field("finish-to-login"));
    expect(page.location()).toBe("/login");
  });

  it("a refused registration shows the text and the service's own words", async () => {
    page = await mountPage("/register", () => serviceError(409, "conflict", "user with such login or email already exists"));
    await fillForm();
    await click(field("submit"));
    await settle();
    const text = errorText();
    expect(text).toContain("Детали платформы: user with such login or email already exists");
    expect(field("login")!.value).toBe(" newbie ");
  });
});
