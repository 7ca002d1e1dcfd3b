import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";

import { useMessageHistory, type HistoryPaging } from "./useMessageHistory";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Item = { id: string };

// Pages of two, newest first as a service returns them; a full page means more.
const paging: HistoryPaging<Item> = {
  mergePage: (current, page) => [...[...page].reverse().filter((p) => !current.some((c) => c.id === p.id)), ...current],
  pageHasMore: (page) => page.length >= 2,
  olderPageAnchor: ({ hasMore, loading, messages }) => (!hasMore || loading || messages.length === 0 ? null : messages[0].id),
};

const items = (...ids: string[]) => ids.map((id) => ({ id }));

type Ask = { before: string; answer: (page: Item[]) => Promise<void>; fail: () => Promise<void> };

// A chat whose older pages wait until the test answers them.
function mount() {
  const asked: Ask[] = [];
  const errors: unknown[] = [];
  let history!: ReturnType<typeof useMessageHistory<Item, { scrollToBottom: () => void }>>;
  function Chat() {
    history = useMessageHistory(paging);
    return <div ref={history.listRef} data-ids={history.messages.map((m) => m.id).join(",")} />;
  }
  const host = document.createElement("div");
  root = createRoot(host);
  act(() => root!.render(<Chat />));
  const loadOlder = () =>
    act(() => {
      void history.loadOlder(
        (before) =>
          new Promise<Item[]>((resolve, reject) => {
            asked.push({
              before,
              answer: (page) => act(async () => resolve(page)),
              fail: () => act(async () => reject(new Error("offline"))),
            });
          }),
        (e) => errors.push(e),
      );
    });
  return { asked, errors, loadOlder, get h() { return history; }, shown: () => host.firstElementChild!.getAttribute("data-ids") };
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

describe("older pages", () => {
  it("asks one at a time, before the oldest loaded message, until a page comes back short", async () => {
    const chat = mount();
    act(() => chat.h.showPage(items("m4", "m3")));
    chat.loadOlder();
    chat.loadOlder();
    expect(chat.asked.map((a) => a.before)).toEqual(["m3"]);
    expect(chat.h.loadingOlder).toBe(true);
    await chat.asked[0].answer(items("m2", "m1"));
    expect(chat.shown()).toBe("m1,m2,m3,m4");
    expect(chat.h.loadingOlder).toBe(false);
    chat.loadOlder();
    await chat.asked[1].answer(items("m0"));
    chat.loadOlder();
    expect(chat.asked.map((a) => a.before)).toEqual(["m3", "m1"]);
    expect(chat.shown()).toBe("m0,m1,m2,m3,m4");
  });

  it("after a failure reports it and may ask again", async () => {
    const chat = mount();
    act(() => chat.h.showPage(items("m4", "m3")));
    chat.loadOlder();
    await chat.asked[0].fail();
    expect(chat.errors).toHaveLength(1);
    expect(chat.h.loadingOlder).toBe(false);
    chat.loadOlder();
    expect(chat.asked.map((a) => a.before)).toEqual(["m3", "m3"]);
  });

  // A live message arriving while an older page is on its way changes the
  // list on its own: however the request ends, the next scroll to the top
  // asks again, with nothing else changing the list in between.
  it.each([
    { ends: "fails", end: (a: Ask) => a.fail(), shown: "m3,m4,m5", errors: 1, next: "m3" },
    { ends: "comes back", end: (a: Ask) => a.answer(items("m2", "m1")), shown: "m1,m2,m3,m4,m5", errors: 0, next: "m1" },
  ])("frees the next ask when the request $ends after a live message came in", async ({ end, shown, errors, next }) => {
    const chat = mount();
    act(() => chat.h.showPage(items("m4", "m3")));
    chat.loadOlder();
    act(() => chat.h.updateMessages((current) => [...current, { id: "m5" }]));
    await end(chat.asked[0]);
    expect(chat.shown()).toBe(shown);
    expect(chat.errors).toHaveLength(errors);
    expect(chat.h.loadingOlder).toBe(false);
    chat.loadOlder();
    expect(chat.asked.map((a) => a.before)).toEqual(["m3", next]);
  });

  it("drops a page asked for before a reset: it neither joins the new conversation nor frees its request", async () => {
    const chat = mount();
    act(() => chat.h.showPage(items("a4", "a3")));
    chat.loadOlder();
    act(() => {
      chat.h.reset();
      chat.h.showPage(items("b4", "b3"));
    });
    chat.loadOlder();
    await chat.asked[0].answer(items("a2", "a1"));
    expect(chat.shown()).toBe("b3,b4");
    // The new conversation's own request still counts as running.
    chat.loadOlder();
    expect(chat.asked.map((a) => a.before)).toEqual(["a3", "b3"]);
    await chat.asked[1].answer(items("b2", "b1"));
    expect(chat.shown()).toBe("b1,b2,b3,b4");
  });
});
