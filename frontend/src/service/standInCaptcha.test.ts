// The stand-in's captcha demands are as strict as the service's: a token of
// the captcha script passes one check only, in the mode it was made for.
import { describe, expect, it } from "vitest";

// @ts-expect-error the stand-in is plain JavaScript
import { CAPTCHA_TOKEN_PREFIX, ServiceState } from "../../../tools/fake-service/records.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { CAPTCHA_SCRIPT } from "../../../tools/fake-service/static.mjs";

type Widget = { invisible?: boolean; callback: (token: string) => void };
type Vendor = { render: (container: unknown, params: Widget) => number; execute: (id: number) => void };

// Loads the stand-in's captcha script into a fresh global and runs one
// invisible widget to its token.
async function scriptToken(): Promise<string> {
  const window: { smartCaptcha?: Vendor } = {};
  new Function("window", CAPTCHA_SCRIPT)(window);
  return new Promise((resolve) => {
    const id = window.smartCaptcha!.render(null, { invisible: true, callback: resolve });
    window.smartCaptcha!.execute(id);
  });
}

describe("stand-in captcha", () => {
  it("takes each token once and answers a reused, foreign or wrongly moded one as failed", async () => {
    const state = new ServiceState();
    state.captchaDemands.push({ method: "POST", path: "/auth/login", remaining: 3 });
    state.captchaDemands.push({ method: "POST", path: "/feedback", remaining: 1, mode: "forced_captcha" });
    const check = (token: string, mode: string, path = "/auth/login") =>
      state.captchaAnswer("POST", path, { "x-captcha-token": token, "x-captcha-mode": mode })?.body.error.code ?? "passed";

    // Two page loads each make their first token: they differ.
    const [first, second] = [await scriptToken(), await scriptToken()];
    expect(first.startsWith(CAPTCHA_TOKEN_PREFIX)).toBe(true);
    expect(second).not.toBe(first);

    expect([
      ["", "invisible"],
      [first, "invisible"],
      [first, "invisible"],
      [first, "forced"],
      ["made-up", "invisible"],
      [second, "bogus"],
      [second, "forced"],
    ].map(([token, mode]) => check(token, mode))).toEqual(["captcha_required", "passed", "captcha_failed", "captcha_failed", "captcha_failed", "captcha_failed", "passed"]);

    // A forced demand takes only the visible widget's token.
    const third = await scriptToken();
    expect([check(third, "invisible", "/feedback"), check(third, "forced", "/feedback")]).toEqual(["captcha_required", "passed"]);
  });
});
