import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const auth = vi.hoisted(() => ({ user: { id: "u1", login: "anna", two_factor_enabled: false } as Record<string, unknown> }));
vi.mock("../../../service/session/authContext", () => ({ useAuth: () => ({ user: auth.user }) }));
const qr = vi.hoisted(() => ({ fail: false }));
vi.mock("qrcode", () => ({
  default: {
    toDataURL: async () => {
      if (qr.fail) throw new Error("too long");
      return "data:image/png;base64,AA==";
    },
  },
}));

import { callerByMethod } from "../../../service/sentPaths";
import { SecurityTab } from "./SecurityTab";
import { mountScreen, type MountedScreen } from "./testMount";

const SESSIONS = [
  { id: "s1", is_current: true },
  { id: "s2", user_agent: "Firefox" },
];

describe("security tab", () => {
  let screen: MountedScreen;
  let answers: Record<string, () => unknown>;

  function makeCaller() {
    return callerByMethod({
      get: vi.fn(async (_path: string): Promise<unknown> => SESSIONS),
      post: vi.fn(async (path: string, _body?: unknown): Promise<unknown> => answers[path]?.()),
      delete: vi.fn(async (_path: string): Promise<unknown> => {
        throw new Error("нет сети");
      }),
    });
  }
  let caller: ReturnType<typeof makeCaller>;
  let refreshMe: ReturnType<typeof vi.fn<() => Promise<unknown>>>;

  beforeEach(() => {
    auth.user = { id: "u1", login: "anna", two_factor_enabled: false };
    qr.fail = false;
    answers = {
      "/users/me/2fa/setup": () => ({ secret: "ABCD", provisioning_url: "otpauth://totp/x?secret=ABCD" }),
      "/users/me/2fa/enable": () => ({ backup_codes: ["K1-AAA", "K2-BBB"] }),
    };
    caller = makeCaller();
    refreshMe = vi.fn(async (): Promise<unknown> => undefined);
    screen = mountScreen();
  });

  afterEach(() => screen.unmount());

  const press = (name: string) => screen.press(name);
  const line = (kind: "success" | "error") => screen.container.querySelector(`[data-block="two-factor"][data-line="${kind}"]`)?.textContent ?? null;
  const codes = () => [...screen.container.querySelectorAll("[data-dialog='backup-codes'] [data-code]")].map((c) => c.textContent);
  const show = () => screen.render(<SecurityTab caller={caller} refreshMe={refreshMe} />);

  it("keeps and shows the issued backup codes when the reload of the user fails afterwards", async () => {
    refreshMe.mockRejectedValue(new Error("reload failed"));
    await show();
    await press("two-factor-start");
    await press("two-factor-enable");
    expect(codes()).toEqual(["K1-AAA", "K2-BBB"]);
    expect(line("success")).toBe("2FA включена. Сохраните backup codes в надёжном месте.");
    expect(line("error")).toBeNull();
    // The stale user record still says off; the block goes by the enable answer.
    await press("backup-codes-close");
    expect(screen.container.querySelector("[data-two-factor]")?.textContent).toBe("2FA включена");
    expect(screen.container.querySelector("[name='two-factor-start']")).toBeNull();
    expect(screen.container.querySelector("[name='backup-codes-open']")).not.toBeNull();
  });

  it("a QR image that cannot be made shows an error line and keeps the secret and the code field", async () => {
    qr.fail = true;
    await show();
    await press("two-factor-start");
    const text = screen.container.textContent ?? "";
    expect(text).not.toContain("Готовим QR");
    expect(screen.container.querySelector("[data-qr='failed']")).not.toBeNull();
    expect(screen.container.querySelector("[data-secret]")?.textContent).toBe("ABCD");
    expect(screen.container.querySelector("[name='two-factor-code']")).not.toBeNull();
  });

  it("keeps regenerated codes when the reload fails: the old ones are already void", async () => {
    auth.user = { ...auth.user, two_factor_enabled: true };
    answers["/users/me/2fa/backup-codes/regenerate"] = () => ({ backup_codes: ["N1", "N2"] });
    refreshMe.mockRejectedValue(new Error("reload failed"));
    await show();
    await press("regenerate-submit");
    expect(codes()).toEqual(["N1", "N2"]);
    expect(line("success")).toBe("Backup codes обновлены. Старые коды больше не действуют.");
    expect(line("error")).toBeNull();
  });

  it("a two-factor action clears a session message first, and a session action clears a two-factor one", async () => {
    await show();
    await press("session-end");
    expect(line("error")).toBe("нет сети");
    await press("two-factor-start");
    expect(line("error")).toBeNull();

    answers["/users/me/2fa/enable"] = () => {
      throw new Error("неверный код");
    };
    caller.delete.mockResolvedValue({});
    await press("two-factor-enable");
    expect(line("error")).toBe("неверный код");
    await press("session-end");
    expect(line("error")).toBeNull();
    expect(line("success")).toBe("Сессия завершена.");
  });
});
