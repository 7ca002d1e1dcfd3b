import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const caller = vi.hoisted(() => ({ get: vi.fn(), post: vi.fn() }));
vi.mock("../api", async () => ({ billingCaller: (await import("../../../service/sentPaths")).callerByMethod(caller) }));

import { SubscriptionSection } from "./SubscriptionSection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const ORDER = "0f8b1c2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";

describe("server subscription section", () => {
  let root: Root;
  let container: HTMLDivElement;

  beforeEach(() => {
    caller.get.mockReset();
    caller.post.mockReset();
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  });

  afterEach(() => {
    act(() => root.unmount());
    container.remove();
  });

  async function show(subscription: unknown) {
    caller.get.mockResolvedValue(subscription);
    await act(async () =>
      root.render(
        <MemoryRouter>
          <SubscriptionSection serverId="42" />
        </MemoryRouter>,
      ),
    );
  }

  const button = (name: string) => container.querySelector<HTMLButtonElement>(`[name="${name}"]`);
  const text = () => container.textContent ?? "";

  it("a free server offers the two paid plans and no action on the free one", async () => {
    await show({ plan: "free" });
    expect(caller.get).toHaveBeenCalledWith("/servers/42/subscription");
    expect(text()).toContain("Без даты окончания");
    expect(text()).toContain("Подписка активна");
    expect(button("plans-scroll")?.textContent).toBe("Выбрать тариф");
    expect(container.querySelector('[data-plan-card="free"] button')).toBeNull();
    expect(button("plan-choose-pro")).not.toBeNull();
    expect(button("plan-choose-platinum")).not.toBeNull();
    expect(container.querySelector('[data-plan-card="pro"]')?.textContent).toContain("799 ₽/мес");
  });

  it("an expired paid plan is marked active, warns, and offers renewal", async () => {
    await show({ tier: "pro", status: "expired", expires_at: "2026-01-01T00:00:00Z" });
    expect(text()).toContain("Подписка просрочена");
    expect(container.querySelector('[data-plan-card="pro"]')?.textContent).toContain("Активный тариф");
    expect(button("plan-choose-pro")?.textContent).toBe("Выбрать тариф");
    expect(button("plan-choose-platinum")).not.toBeNull();
    expect(button("plans-scroll")?.textContent).toBe("Продлить или сменить тариф");
    expect(container.querySelector('[role="alert"]')?.textContent).toMatch(/истекла/);
  });

  it.each([
    ["active", "Активна", false],
    ["canceled", "Отменена", true],
    ["cancelled", "Отменена", true],
  ])("a platinum plan %s is labelled %s and can be paid again: %s", async (status, label, again) => {
    await show({ plan: "platinum", status });
    expect(container.querySelector(".vl-billing-status")?.textContent).toBe(label);
    expect(button("plan-choose-platinum") !== null).toBe(again);
    if (again) {
      await act(async () => button("plan-choose-platinum")!.click());
      expect(container.querySelector('[data-dialog="plan-confirm"]')?.textContent).toContain("Вы оформляете тариф Platinum для этого сервера.");
    }
  });

  it("paying needs the consent; an order whose payment URL is not https opens nothing", async () => {
    await show({ plan: "free" });
    await act(async () => button("plan-choose-pro")!.click());
    expect(container.querySelector('[data-dialog="plan-confirm"]')?.textContent).toContain("Вы оформляете тариф Pro для этого сервера.");
    expect(button("plan-pay")?.disabled).toBe(true);
    await act(async () => container.querySelector<HTMLInputElement>('[name="plan-consent"]')!.click());
    expect(button("plan-pay")?.disabled).toBe(false);

    const open = vi.spyOn(window, "open").mockReturnValue(null);
    caller.post.mockResolvedValue({ orderId: ORDER, paymentUrl: "javascript:alert(1)" });
    await act(async () => button("plan-pay")!.click());
    expect(caller.post).toHaveBeenCalledWith("/billing/orders", expect.objectContaining({ planCode: "pro_server_monthly", targetType: "server", targetId: "42", offerAccepted: true }));
    expect(container.querySelector('[data-block="plan"]')?.textContent).toBe("Не удалось подготовить оплату тарифа");
    expect(open).not.toHaveBeenCalled();
    expect(window.sessionStorage.getItem(`vl:billing:checkout:${ORDER}`)).toBeNull();
    open.mockRestore();
  });
});
