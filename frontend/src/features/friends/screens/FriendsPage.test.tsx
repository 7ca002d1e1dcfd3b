import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router-dom";
import { afterEach, describe, expect, it, vi } from "vitest";

import { friendItem, type UserRecord } from "../../../service/workspace/records";

const searches: Array<{ text: string; answer: (users: unknown[]) => void }> = [];
const workspace = {
  composerOpen: false,
  openComposer: vi.fn(),
  closeComposer: vi.fn(),
  friendFilter: "all",
  setFriendFilter: vi.fn(),
  friends: [friendItem({ id: "pal", nickname: "pal", first_name: "Павел", created_at: "2024-01-20T10:00:00Z", friends_since: "2026-03-05T10:00:00Z", note: "Коллега" } as UserRecord, new Map())],
  incomingRequests: [],
  loading: false,
  inviteLink: "http://127.0.0.1/friends/add/me-1",
  searchUsers: (text: string) => new Promise<unknown[]>((answer) => searches.push({ text, answer })),
  sendFriendRequest: vi.fn(),
  acceptRequest: vi.fn(),
  declineRequest: vi.fn(),
  deleteFriend: vi.fn(),
};
vi.mock("../../../service/workspace/dmWorkspace", () => ({ useDmWorkspace: () => workspace }));
vi.mock("../../../service/session/authContext", () => ({ useAuth: () => ({ user: { id: "me" } }) }));
vi.mock("../api", () => ({
  friendProfile: async () => ({
    id: "pal",
    is_friend: true,
    profile: { nickname: "pavel", first_name: "Павел", last_name: "Орлов", status: "dnd", project_support_badge: { active: true, label: "Поддержал проект" } },
  }),
}));
const { FriendsPage } = await import("./FriendsPage");
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLDivElement;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
  searches.length = 0;
  workspace.composerOpen = false;
});
const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

async function mount(at: string) {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () =>
    root!.render(
      <MemoryRouter initialEntries={[at]}>
        <FriendsPage />
      </MemoryRouter>,
    ),
  );
  await settle();
}

function type(value: string) {
  const input = host.querySelector<HTMLInputElement>('[name="friend_search"]')!;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  act(() => host.querySelector<HTMLButtonElement>('[name="friend-search"]')!.click());
}

describe("the friends page", () => {
  it("a friend shows the friendship's date and note, and the card the lookup's profile", async () => {
    await mount("/friends?tab=all");
    const entry = host.querySelector('.vl-friend-row[data-user-id="pal"]')!;
    expect(entry.textContent).toContain("Дружба с 05 марта");
    expect(entry.querySelector('[data-field="friend-note"]')!.textContent).toBe("Коллега");
    await act(async () => entry.querySelector<HTMLButtonElement>("[data-card-trigger]")!.click());
    await settle();
    const card = host.querySelector('[data-part="friend-card"]')!;
    expect(card.textContent).toContain("Павел Орлов");
    expect(card.textContent).toContain("@pavel");
    expect(card.textContent).toContain("Поддержал проект");
    expect(card.textContent).toContain("Не беспокоить");
  });

  it("a search answered late does not replace the latest one's results", async () => {
    workspace.composerOpen = true;
    await mount("/friends?tab=all&compose=1");
    type("ol");
    type("mi");
    await act(async () => searches[1].answer([{ id: "mila", nickname: "mila", relation_status: "outgoing", presence_status: "online" }]));
    await act(async () => searches[0].answer([{ id: "olga", nickname: "olga" }]));
    const rows = [...host.querySelectorAll<HTMLElement>('[data-part="add-friend"] .vl-friend-row')];
    expect(rows.map((r) => r.dataset.userId)).toEqual(["mila"]);
    expect(rows[0].querySelector("button")!.textContent).toBe("Заявка отправлена");
    expect(rows[0].querySelector("button")!.disabled).toBe(true);
  });
});
