import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { messageTime } from "./grouping";
import { message } from "./testMessages";
import { bodyRoot, unmountBodyRoots } from "./testBodyRoot";
import { MessageItem, type MessageActions } from "./MessageItem";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const noop = () => undefined;
const actions: MessageActions = { reply: noop, edit: noop, remove: noop, react: noop, openImage: noop, listen: noop, jumpTo: noop };

afterEach(unmountBodyRoots);

describe("message", () => {
  it.each([
    ["the first of a cluster", true],
    ["a later one of a cluster", false],
  ])("shows its time as %s", (_label, first) => {
    const m = message("m1", { created_at: "2026-12-16T10:07:00Z" });
    const { host, root } = bodyRoot();
    act(() =>
      root.render(
        <MessageItem message={m} first={first} mine={false} canManage={false} canReact={false} pickerOpen={false} highlighted={false} actions={actions} togglePicker={noop} />,
      ),
    );
    expect(host.querySelector("time")?.textContent).toBe(messageTime(m.created_at));
    expect(messageTime(m.created_at)).toMatch(/^\d\d:\d\d$/);
  });
});
