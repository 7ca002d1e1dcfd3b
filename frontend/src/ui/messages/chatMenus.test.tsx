import { act, useState } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { message } from "./testMessages";
import { useComposer } from "./useComposer";
import { bodyRoot, unmountBodyRoots } from "./testBodyRoot";
import { Composer } from "./Composer";
import { MessageItem, type MessageActions } from "./MessageItem";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const noop = () => undefined;
const actions: MessageActions = { reply: noop, edit: noop, remove: noop, react: noop, openImage: noop, listen: noop, jumpTo: noop };

// A channel composer above one message whose reaction picker opens as in the channel chat.
function Chat() {
  const composer = useComposer({
    kind: "channel",
    canWrite: true,
    canAttachFiles: true,
    messages: [],
    send: async () => undefined,
    saveEdit: async () => undefined,
    describeError: (_e, fallback) => fallback,
    showError: noop,
  });
  const [picker, setPicker] = useState("");
  const m = message("m1");
  return (
    <>
      <MessageItem
        message={m}
        first
        mine={false}
        canManage={false}
        canReact
        pickerOpen={picker === m.id}
        highlighted={false}
        actions={actions}
        togglePicker={(id) => setPicker((p) => (p === id ? "" : id))}
      />
      <Composer composer={composer} placeholder="" attachTitle="Открыть меню вложений" attachDisabled={false} attachHints={{ image: "", file: "" }} grow={{ rows: 6 }} />
      <p data-outside>снаружи</p>
    </>
  );
}

afterEach(unmountBodyRoots);

function mount() {
  const { host, root } = bodyRoot();
  act(() => root.render(<Chat />));
  const q = (selector: string) => host.querySelector<HTMLElement>(selector);
  // A press as the pointer makes it: down, then the click.
  const press = (el: HTMLElement) =>
    act(() => {
      el.dispatchEvent(new Event("pointerdown", { bubbles: true, cancelable: true }));
      el.click();
    });
  const pressDown = (el: HTMLElement) => act(() => void el.dispatchEvent(new Event("pointerdown", { bubbles: true, cancelable: true })));
  return { q, press, pressDown };
}

describe("chat menus", () => {
  it.each([
    ["attach", 'button[name="attach"]', '[data-menu="attach"]'],
    ["emoji", 'button[title="Эмодзи"]', '[data-menu="emoji"]'],
    ["reactions", 'button[title="Поставить реакцию"]', '[data-menu="reactions"]'],
  ])("the %s menu stays open for presses inside it and closes on a press outside", (_, opener, menu) => {
    const { q, press, pressDown } = mount();
    press(q(opener)!);
    expect(q(menu)).not.toBeNull();
    pressDown(q(`${menu} button`)!);
    expect(q(menu)).not.toBeNull();
    pressDown(q("[data-outside]")!);
    expect(q(menu)).toBeNull();
    // The opener still toggles: open again, then closed by it.
    press(q(opener)!);
    expect(q(menu)).not.toBeNull();
    press(q(opener)!);
    expect(q(menu)).toBeNull();
  });

  it("a press on another menu's button closes the open one", () => {
    const { q, press } = mount();
    press(q('button[name="attach"]')!);
    press(q('button[title="Поставить реакцию"]')!);
    expect(q('[data-menu="attach"]')).toBeNull();
    expect(q('[data-menu="reactions"]')).not.toBeNull();
    press(q('button[title="Эмодзи"]')!);
    expect(q('[data-menu="reactions"]')).toBeNull();
    expect(q('[data-menu="emoji"]')).not.toBeNull();
  });
});
