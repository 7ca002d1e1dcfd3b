import { describe, expect, it, vi } from "vitest";

import { dropInStructure } from "./structureDrop";
import { ServerStructureStore } from "../../service/community/structureStore";

const S = "s1";
const structure = {
  id: S,
  categories: [
    { id: "k1", name: "k1", position: 0 },
    { id: "k2", name: "k2", position: 1 },
  ],
  channels: ["a", "b"].map((id, position) => ({ id, type: "text", name: id, position })),
};

// A shown structure, reorder requests answered by hand, and the page's
// re-read on every announcement as the layout makes it.
async function harness() {
  const reads: Array<(v: unknown) => void> = [];
  const failures: Array<(e: unknown) => void> = [];
  const store = new ServerStructureStore({
    read: () => new Promise((resolve, reject) => (reads.push(resolve), failures.push(reject))),
    changed: () => undefined,
  });
  store.open(S);
  const first = store.reload(S);
  reads[0](structure);
  await first;
  let answer: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | null = null;
  const sent = () => new Promise((resolve, reject) => (answer = { resolve, reject }));
  const announce = vi.fn(() => void store.reload(S).catch(() => undefined));
  const deps = { store, reorderChannels: vi.fn(sent), reorderCategories: vi.fn(sent), announce };
  const order = () => store.structureOf(S)!.channels.map((c) => `${c.id}@${c.position}`);
  return { store, reads, failures, deps, announce, order, answer: () => answer! };
}

describe("a drop in the channel tree", () => {
  it.each([
    ["a channel", "b", "a", () => ["a@1", "b@0"]],
    ["a category", "catItem:k2", "catDrop:0", null],
  ])("moving %s is shown at once and announced only after the service took it", async (_label, active, over, shownOrder) => {
    const h = await harness();
    const done = dropInStructure(S, active, over, false, h.deps);
    if (shownOrder) expect(h.order()).toEqual(shownOrder());
    else expect(h.store.structureOf(S)!.categories.map((k) => k.id)).toEqual(["k2", "k1"]);
    await Promise.resolve();
    expect(h.announce).not.toHaveBeenCalled();
    expect(h.reads).toHaveLength(1);
    h.answer().resolve({});
    await done;
    expect(h.announce).toHaveBeenCalledTimes(1);
  });

  it("a refused order goes back to the service's structure without an announcement or a shown failure", async () => {
    const h = await harness();
    const done = dropInStructure(S, "b", "a", false, h.deps);
    h.answer().reject(new Error("нет связи"));
    await vi.waitFor(() => expect(h.reads).toHaveLength(2));
    h.failures[1](new Error("нет связи"));
    await done;
    expect(h.announce).not.toHaveBeenCalled();
    expect(h.store.getSnapshot().failure).toBeNull();
  });
});
