import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../../service/api/errors";
import { callerByMethod } from "../../service/sentPaths";
import { planInfo } from "./billing";
import { loadDonationHistory, repeatDonation, submitDonation, submitPlanOrder } from "./flows";
import type { LaunchDeps } from "./payment";

const ORDER = "0f8b1c2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const context = { offerDocumentUrl: "https://velmora.example/legal/offer", deviceKind: "desktop" };

function launch(): LaunchDeps {
  return {
    storage: { getItem: () => null, setItem: vi.fn() },
    log: vi.fn(),
    deviceKind: "desktop",
    isDesktop: true,
    mode: "production",
    openExternal: vi.fn(),
    openWindow: vi.fn(),
    navigate: vi.fn(),
    replaceLocation: vi.fn(),
  };
}

describe("payment dialogs", () => {
  it("a donation creates the order and opens the provider's page", async () => {
    const post = vi.fn(async () => ({ orderId: ORDER, paymentUrl: "https://pay.example/1" }));
    const deps = launch();
    expect(await submitDonation(callerByMethod({ post }), { amount: "10,5", message: "", offerAccepted: true }, context, deps)).toEqual({ ok: true });
    expect(post).toHaveBeenCalledWith("/billing/donations", expect.objectContaining({ amountRubles: "10,5", device_kind: "desktop" }));
    expect(deps.openExternal).toHaveBeenCalledWith("https://pay.example/1");
  });

  it.each([
    ["an unsafe payment URL", async () => ({ orderId: ORDER, paymentUrl: "javascript:alert(1)" })],
    ["an answer without an order", async () => ({ paymentUrl: "https://pay.example/1" })],
    ["a failure without a message", async () => { throw new Error(""); }],
  ])("%s shows the dialog's text and opens nothing", async (_label, answer) => {
    const deps = launch();
    const caller = callerByMethod({ post: vi.fn(answer) });
    expect(await submitDonation(caller, { amount: "300", message: "", offerAccepted: true }, context, deps)).toEqual({ ok: false, error: "Не удалось создать платёж." });
    expect(await submitPlanOrder(caller, planInfo("pro"), "s1", true, context, deps)).toEqual({ ok: false, error: "Не удалось подготовить оплату тарифа" });
    expect(deps.openExternal).not.toHaveBeenCalled();
    expect(deps.navigate).not.toHaveBeenCalled();
  });

  it("checks come before any request; a repeat sends the stored amount", async () => {
    const post = vi.fn(async () => ({ orderId: ORDER, paymentUrl: "https://pay.example/1" }));
    const caller = callerByMethod({ post });
    expect((await submitDonation(caller, { amount: "9", message: "", offerAccepted: true }, context, launch())).ok).toBe(false);
    expect((await submitPlanOrder(caller, planInfo("pro"), "s1", false, context, launch())).ok).toBe(false);
    expect(post).not.toHaveBeenCalled();
    const entry = { orderId: ORDER, amountMinor: 30000, currency: "RUB", status: "expired" as const, createdAt: "", paidAt: "", message: "спасибо" };
    await repeatDonation(caller, entry, context, launch());
    expect(post).toHaveBeenCalledWith("/billing/donations", expect.objectContaining({ amountMinor: 30000, message: "спасибо", offerAccepted: true }));
    expect((post.mock.calls[0] as unknown[])[1]).not.toHaveProperty("amountRubles");
  });
});

describe("payment history", () => {
  it.each([
    [404, { ok: true, entries: [] }],
    [405, { ok: true, entries: [] }],
    [500, { ok: false, error: "Не удалось загрузить историю платежей" }],
  ])("status %d", async (status, result) => {
    const get = vi.fn(async () => { throw new ApiError("x", { status, rawMessage: "x" }); });
    expect(await loadDonationHistory(callerByMethod({ get }))).toEqual(result);
  });
});
