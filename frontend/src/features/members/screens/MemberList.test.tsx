import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";

import { ApiError } from "../../../service/api/errors";

const narrow = { value: false };
const cards = new Map<string, unknown>();
vi.mock("../../../ui/useNarrowWindow", () => ({ useNarrowWindow: () => narrow.value }));
vi.mock("../../../service/session/authContext", () => ({ useAuth: () => ({ user: { id: "me" } }) }));
vi.mock("../../../service/workspace/dmWorkspace", () => ({ useOptionalDmWorkspace: () => null }));
vi.mock("../api", () => ({
  listServerMembers: async () => [
    { user_id: "me", nickname: "Мила", status: "online" },
    { user_id: "olga", nickname: "Ольга", status: "online" },
    { user_id: "ghost", nickname: "Призрак", status: "offline" },
  ],
  profileCard: async (_server: string, userId: string) => {
    const card = cards.get(userId);
    if (card instanceof Error) throw card;
    return card ?? { user_id: userId, nickname: userId, status: "online" };
  },
}));
const { MemberList } = await import("./MemberList");
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLDivElement;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
  cards.clear();
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

async function mount() {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () =>
    root!.render(
      <MemoryRouter>
        <MemberList serverId="s1" />
      </MemoryRouter>,
    ),
  );
  await settle();
}
const row = (id: string) => host.querySelector<HTMLButtonElement>(`.vl-member-row[data-user-id="${id}"]`)!;
const card = () => host.querySelector<HTMLElement>('[data-part="profile-card"]');
const open = async (id: string) => {
  await act(async () => row(id).click());
  await settle();
};

describe("the member list's profile card", () => {
  it("floats beside its row on a wide screen, out of the list's flow", async () => {
    narrow.value = false;
    cards.set("ghost", { user_id: "ghost", nickname: "Призрак", status: "offline" });
    await mount();
    await open("ghost");
    const float = card()!.closest<HTMLElement>(".vl-profile-float");
    expect(float).not.toBeNull();
    expect(row("ghost").parentElement!.contains(card())).toBe(false);
    expect(card()!.querySelector('[data-field="status"]')!.textContent).toBe("Не в сети");
    // A second press on the row, or a press elsewhere, closes it.
    await open("ghost");
    expect(card()).toBeNull();
    await open("olga");
    act(() => document.body.dispatchEvent(new Event("pointerdown", { bubbles: true })));
    expect(card()).toBeNull();
  });

  it("stands above the list on a narrow screen", async () => {
    narrow.value = true;
    await mount();
    await open("olga");
    const top = card()!.closest(".vl-profile-top")!;
    expect(top).not.toBeNull();
    const firstGroup = host.querySelector(".vl-member-group")!;
    expect(top.compareDocumentPosition(firstGroup) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it.each([
    ["the service's text", new ApiError("Участник не найден.", { status: 404, rawMessage: "member not found" }), "Участник не найден."],
    ["the card's own text for a program fault", new Error("SESSION_CHANGED"), "Не удалось загрузить пользователя"],
  ])("a failed card shows %s", async (_label, failure, shown) => {
    narrow.value = false;
    cards.set("olga", failure);
    await mount();
    await open("olga");
    expect(card()!.textContent).toBe(shown);
  });
});
