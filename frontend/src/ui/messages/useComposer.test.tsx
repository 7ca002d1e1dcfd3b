import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";

import { ApiError, GENERIC_FAILURE_TEXT } from "../../service/api/errors";
import { CHAT_BUSY_TEXT } from "./sendRules";
import { useComposer, type ComposerState } from "./useComposer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The composer of a chat whose sends wait until the test lets them finish.
function mount(failWith?: unknown) {
  const sends: { content: string; files: File[]; finish: () => void }[] = [];
  const errors: string[] = [];
  let composer!: ComposerState;
  function Probe() {
    composer = useComposer({
      kind: "dm",
      canWrite: true,
      messages: [],
      send: (content, _reply, files) =>
        failWith === undefined ? new Promise<void>((resolve) => sends.push({ content, files, finish: resolve })) : Promise.reject(failWith),
      saveEdit: async () => undefined,
      describeError: (e, fallback) => (failWith !== undefined && e instanceof Error ? e.message : fallback),
      showError: (text) => void errors.push(text),
    });
    return null;
  }
  const host = document.createElement("div");
  root = createRoot(host);
  act(() => root!.render(<Probe />));
  return { sends, errors, get c() { return composer; } };
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

const file = (name: string) => new File(["x"], name, { type: "application/zip" });

describe("a send in flight", () => {
  it("clears only what went out: text typed and files chosen meanwhile stay", async () => {
    const chat = mount();
    const first = file("a.zip");
    act(() => {
      chat.c.setText("привет");
      chat.c.chooseFiles([first]);
    });
    await act(async () => void chat.c.send());
    expect(chat.sends.map((s) => [s.content, s.files.map((f) => f.name)])).toEqual([["привет", ["a.zip"]]]);
    const later = file("b.zip");
    act(() => {
      chat.c.setText("привет\nкак дела");
      chat.c.chooseFiles([later]);
    });
    await act(async () => chat.sends[0].finish());
    expect(chat.c.text).toBe("как дела");
    expect(chat.c.files.map((f) => f.name)).toEqual(["b.zip"]);
  });

  it("leaves the composer of the chat opened meanwhile alone, and a chosen file can be removed", async () => {
    const chat = mount();
    act(() => chat.c.setText("в старый канал"));
    await act(async () => void chat.c.send());
    const kept = file("c.zip");
    act(() => {
      chat.c.reset();
      chat.c.setText("в новый канал");
      chat.c.chooseFiles([kept, file("d.zip")]);
    });
    await act(async () => chat.sends[0].finish());
    expect(chat.c.text).toBe("в новый канал");
    act(() => chat.c.removeFile(chat.c.files[1]));
    expect(chat.c.files).toEqual([kept]);
    expect(chat.c.sending).toBe(false);
  });
});

describe("the attach right", () => {
  it("going away closes both menus and drops the chosen files", () => {
    let composer!: ComposerState;
    function Probe({ canAttachFiles }: { canAttachFiles: boolean }) {
      composer = useComposer({
        kind: "channel",
        canWrite: true,
        canAttachFiles,
        plan: "free",
        messages: [],
        send: async () => undefined,
        saveEdit: async () => undefined,
        describeError: (_e, fallback) => fallback,
        showError: () => undefined,
      });
      return null;
    }
    root = createRoot(document.createElement("div"));
    act(() => root!.render(<Probe canAttachFiles />));
    act(() => {
      composer.chooseFiles([file("a.zip")]);
      composer.setAttachMenu(true);
      composer.setEmojiMenu(true);
    });
    expect([composer.files.length, composer.attachMenu, composer.emojiMenu]).toEqual([1, true, true]);
    act(() => root!.render(<Probe canAttachFiles={false} />));
    expect([composer.files.length, composer.attachMenu, composer.emojiMenu]).toEqual([0, false, false]);
  });
});

describe("a failed send's text", () => {
  it.each([
    ["a dropped connection whose address holds 429 and 503", new ApiError(GENERIC_FAILURE_TEXT, { status: 0, rawMessage: "Post \"http://127.0.0.1:45031/dm/t429/messages\": EOF" }), GENERIC_FAILURE_TEXT],
    ["an answer 429", new ApiError("Слишком много попыток. Подождите немного и попробуйте снова.", { status: 429, rawMessage: "too many requests" }), CHAT_BUSY_TEXT],
    ["the service's busy word", new ApiError("Чат сейчас занят. Попробуйте отправить сообщение чуть позже.", { status: 409, rawMessage: "chat is busy, try again" }), CHAT_BUSY_TEXT],
  ])("%s", async (_name, error, shown) => {
    const chat = mount(error);
    act(() => chat.c.setText("привет"));
    await act(async () => void chat.c.send());
    expect(chat.errors.filter(Boolean)).toEqual([shown]);
    expect(chat.c.text).toBe("привет");
  });
});
