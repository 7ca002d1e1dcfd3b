import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { stubPictureService, underApiBase } from "../avatar/testAvatars";
import { message } from "./testMessages";
import { bodyRoot, unmountBodyRoots } from "./testBodyRoot";
import { MessageItem, type MessageActions } from "./MessageItem";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const noop = () => undefined;
const actions: MessageActions = { reply: noop, edit: noop, remove: noop, react: noop, openImage: noop, listen: noop, jumpTo: noop };

afterEach(() => {
  unmountBodyRoots();
  vi.unstubAllGlobals();
});

describe("message author", () => {
  it.each(["good", "broken"])("a %s avatar the service names by path is drawn, or the initial", async (kind) => {
    const fetched = stubPictureService();
    const path = `/media/avatars/${kind}-author.png`;
    const { host, root } = bodyRoot();
    const m = message("m1", { author: { nickname: "Анна", avatar_url: path } });
    act(() => root.render(<MessageItem message={m} first mine={false} canManage={false} canReact pickerOpen={false} highlighted={false} actions={actions} togglePicker={noop} />));
    await vi.waitFor(() => expect(fetched).toHaveBeenCalledWith(underApiBase(path), expect.anything()));
    await vi.waitFor(async () => {
      await act(async () => {});
      const avatar = host.querySelector(".vl-message-head .vl-avatar");
      if (kind === "good") expect(avatar?.getAttribute("src")).toMatch(/^data:image\/png/);
      else expect([avatar?.tagName, avatar?.textContent]).toEqual(["SPAN", "А"]);
    });
  });
});
