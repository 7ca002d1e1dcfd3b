import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { Role } from "../../../service/community/serverRecords";
import { channel } from "../../../service/community/testFixtures";
import { CategoryDialog, CreateChannelDialog, EditChannelDialog } from "./ChannelDialogs";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

// Types into a controlled field the way a user does.
function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("the voice channel's user limit", () => {
  it.each([
    ["5", 5],
    ["99", 40],
    ["", 8],
  ])("typed %j and submitted with Enter, without leaving the field, sends %i", async (typed, sent) => {
    const save = vi.fn(async () => undefined);
    const host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root!.render(<EditChannelDialog channel={channel("v", { type: "voice", user_limit: 8 })} roles={null} onClose={() => undefined} save={save} />));
    const field = host.querySelector<HTMLInputElement>('[name="user_limit"]')!;
    type(field, typed);
    await act(async () => {
      host.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
    expect(save).toHaveBeenCalledWith(expect.objectContaining({ id: "v" }), expect.objectContaining({ user_limit: sent }));
  });
});

describe("the channel settings dialog", () => {
  it("keeps what was typed when the roles arrive while it is open", async () => {
    const save = vi.fn(async () => undefined);
    const host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    const edited = channel("t", { name: "старое" });
    const draw = (roles: Role[] | null) =>
      act(() => root!.render(<EditChannelDialog channel={edited} roles={roles} onClose={() => undefined} save={save} />));
    draw(null);
    type(host.querySelector<HTMLInputElement>('[name="channel_name"]')!, "новое");
    draw([{ id: "e", name: "@everyone", color: "", position: 0, display_separately_in_members: false }]);
    expect(host.querySelector<HTMLInputElement>('[name="channel_name"]')!.value).toBe("новое");
    expect(host.querySelector('[data-role="everyone"]')?.textContent).toContain("Есть доступ");
  });
});

describe("a dialog that is closing", () => {
  // Still drawn while it fades: a second press on its button sends nothing.
  it.each([
    [
      "create channel",
      (open: boolean, save: () => Promise<void>) => <CreateChannelDialog open={open} serverId="s" categoryId={null} onClose={() => undefined} create={save} />,
      '[name="channel_name"]',
    ],
    [
      "category",
      (open: boolean, save: () => Promise<void>) => <CategoryDialog open={open} category={null} serverId="s" onClose={() => undefined} save={save} />,
      '[name="category_name"]',
    ],
  ])("%s sends once", async (_label, draw, field) => {
    const save = vi.fn(async () => undefined);
    const host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root!.render(draw(true, save)));
    type(host.querySelector<HTMLInputElement>(field)!, "правила");
    const submit = () =>
      act(async () => {
        host.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
      });
    await submit();
    // The owner closes it on success.
    act(() => root!.render(draw(false, save)));
    await submit();
    expect(save).toHaveBeenCalledTimes(1);
  });
});
