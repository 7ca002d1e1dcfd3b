import { act, createRef } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { message } from "./testMessages";
import { MessageList, type MessageListHandle } from "./MessageList";
import type { MessageActions } from "./MessageItem";
import { bodyRoot, unmountBodyRoots } from "./testBodyRoot";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const noop = () => undefined;
const actions: MessageActions = { reply: noop, edit: noop, remove: noop, react: noop, openImage: noop, listen: noop, jumpTo: noop };

// A list box whose drawn rows stand taller than their stored heights (as
// after the window got narrower, before they are measured again): its scroll
// height follows what is drawn, and its offset is clamped to it.
function tallRowsBox(list: HTMLElement, rowPx: number, viewPx: number) {
  let top = 0;
  const spacers = () => [...list.querySelectorAll<HTMLElement>(".vl-chat-spacer")].reduce((sum, el) => sum + (parseFloat(el.style.height) || 0), 0);
  const scrollHeight = () => spacers() + list.querySelectorAll(".vl-chat-row").length * rowPx;
  Object.defineProperties(list, {
    clientHeight: { get: () => viewPx },
    scrollHeight: { get: scrollHeight },
    scrollTop: {
      get: () => top,
      set: (v: number) => void (top = Math.max(0, Math.min(v, scrollHeight() - viewPx))),
    },
  });
}

afterEach(() => {
  unmountBodyRoots();
  vi.unstubAllGlobals();
});

describe("message list", () => {
  it("settles at the bottom when the drawn rows are taller than their stored heights", () => {
    vi.stubGlobal("CSS", { escape: (s: string) => s });
    const messages = Array.from({ length: 400 }, (_, i) => message(`m${i}`, { created_at: new Date(Date.UTC(2026, 11, 1, 10, 0, i)).toISOString() }));
    const listRef = createRef<HTMLDivElement>();
    const handleRef = createRef<MessageListHandle>();
    const { host, root } = bodyRoot();
    const draw = (shown: typeof messages) =>
      root.render(
        <MessageList
          listRef={listRef}
          handleRef={handleRef}
          messages={shown}
          selfId="me"
          variant="channel"
          canManage={false}
          canReact={false}
          picker=""
          highlights={new Set()}
          actions={actions}
          togglePicker={noop}
          onScroll={noop}
          note=""
        />,
      );
    act(() => draw(messages.slice(0, 1)));
    tallRowsBox(listRef.current!, 140, 600);
    act(() => draw(messages));
    act(() => handleRef.current!.scrollToBottom());
    const list = listRef.current!;
    expect(list.scrollTop).toBe(list.scrollHeight - 600);
    expect(host.querySelector('[data-message-id="m399"]')).not.toBeNull();
  });
});
