import { describe, expect, it, vi } from "vitest";

import { ServerStructureStore } from "./structureStore";

const S = "s1";

function raw(channels: string[], id = S) {
  return { id, name: "Клуб", categories: [], channels: channels.map((c, i) => ({ id: c, type: "text", name: c, position: i })) };
}

// A store whose reads are answered by hand, in any order.
function harness() {
  const pending: Array<{ serverId: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  const changed = vi.fn();
  const store = new ServerStructureStore({
    read: (serverId) => new Promise((resolve, reject) => pending.push({ serverId, resolve, reject })),
    changed,
  });
  const ids = () => store.structureOf(S)?.channels.map((c) => c.id) ?? null;
  return { store, pending, changed, ids };
}

describe("the shared server structure", () => {
  it("adopts reads in the order they started, whatever order they answer in", async () => {
    const { store, pending, changed, ids } = harness();
    store.open(S);
    const first = store.reload(S);
    pending[0].resolve(raw(["a"]));
    await first;
    expect(changed).not.toHaveBeenCalled();
    const older = store.reload(S);
    const newer = store.reload(S);
    pending[2].resolve(raw(["a", "b"]));
    await newer;
    pending[1].resolve(raw(["a"]));
    await older;
    expect(ids()).toEqual(["a", "b"]);
    // One change of a shown structure, one announcement.
    expect(changed).toHaveBeenCalledTimes(1);
  });

  it("keeps a local change over a read that started before it", async () => {
    const { store, pending, ids } = harness();
    store.open(S);
    const first = store.reload(S);
    pending[0].resolve(raw(["a"]));
    await first;
    const stale = store.reload(S);
    store.update(S, (s) => ({ ...s, channels: [...s.channels, { ...s.channels[0], id: "new", position: 5 }] }));
    pending[1].resolve(raw(["a"]));
    await stale;
    expect(ids()).toEqual(["a", "new"]);
    const later = store.reload(S);
    pending[2].resolve(raw(["a"]));
    await later;
    expect(ids()).toEqual(["a"]);
  });

  it("a stream's live flag heard during a read keeps that read's other changes, and the read keeps the flag", async () => {
    const { store, pending, ids } = harness();
    store.open(S);
    const first = store.reload(S);
    pending[0].resolve({ ...raw(["a"]), channels: [{ id: "live", type: "stream", name: "эфир", position: 0 }] });
    await first;
    const live = () => store.structureOf(S)?.channels.find((c) => c.id === "live")?.stream_is_live;
    const running = store.reload(S);
    store.setLive(S, "live", true);
    expect(live()).toBe(true);
    // The answer was made before the stream went live, and holds a new channel.
    pending[1].resolve({ ...raw(["a"]), channels: [{ id: "live", type: "stream", name: "эфир", position: 0 }, { id: "new", type: "text", name: "new", position: 1 }] });
    await running;
    expect(ids()).toEqual(["live", "new"]);
    expect(live()).toBe(true);
    // A read started after the flag was heard is taken as it stands.
    const later = store.reload(S);
    pending[2].resolve({ ...raw(["a"]), channels: [{ id: "live", type: "stream", name: "эфир", position: 0 }] });
    await later;
    expect(live()).toBe(false);
  });

  it("drops answers for another server and empties on a switch", async () => {
    const { store, pending, ids } = harness();
    store.open(S);
    const late = store.reload(S);
    store.open("s2");
    pending[0].resolve(raw(["a"]));
    await late;
    expect(store.getSnapshot()).toMatchObject({ serverId: "s2", structure: null });
    store.open(S);
    const wrongId = store.reload(S);
    pending[1].resolve(raw(["x"], "s2"));
    await wrongId;
    expect(ids()).toBeNull();
  });

  it("keeps the failure of a read until one succeeds, except for quiet reads", async () => {
    const { store, pending } = harness();
    store.open(S);
    const failing = store.reload(S);
    expect(store.getSnapshot().reading).toBe(1);
    pending[0].reject(new Error("нет связи"));
    await expect(failing).rejects.toThrow("нет связи");
    expect(store.getSnapshot()).toMatchObject({ reading: 0, failure: new Error("нет связи") });
    const ok = store.reload(S);
    pending[1].resolve(raw(["a"]));
    await ok;
    expect(store.getSnapshot().failure).toBeNull();
    const quiet = store.reload(S, { quiet: true });
    pending[2].reject(new Error("нет связи"));
    await expect(quiet).rejects.toThrow();
    expect(store.getSnapshot()).toMatchObject({ reading: 0, failure: null });
  });
});
