import { describe, expect, it } from "vitest";

import { RailList } from "./railList";

const summary = (id: string, plan = "pro") => ({ id, owner_id: "o", name: id, plan, logo_url: "", created_at: "" });

// Lists answered by hand, in any order.
function harness() {
  const lists: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  const rail = new RailList({
    listServers: () => new Promise((resolve, reject) => lists.push({ resolve, reject })),
    getServer: async () => ({ plan: "platinum", logo_url: "/logo.png" }),
  });
  return { rail, lists };
}

describe("the rail's server list", () => {
  it.each([
    ["answer", (p: { resolve: (v: unknown) => void }) => p.resolve([summary("a")])],
    ["failure", (p: { reject: (e: unknown) => void }) => p.reject(new Error("нет связи"))],
  ])("of an older reload that ends after a newer one is dropped: its %s", async (_label, end) => {
    const { rail, lists } = harness();
    const older = rail.load(() => []);
    const newer = rail.load(() => []);
    lists[1].resolve([summary("a"), summary("b")]);
    expect(await newer).toEqual({ stale: false, list: [summary("a"), summary("b")] });
    end(lists[0] as never);
    expect(await older).toEqual({ stale: true });
  });

  it("completes free servers from their structure and keeps the object of an unchanged server", async () => {
    const { rail, lists } = harness();
    const kept = summary("p");
    const load = rail.load(() => [kept]);
    lists[0].resolve([summary("p"), summary("f", "free")]);
    const outcome = await load;
    expect(outcome).toEqual({ stale: false, list: [kept, { ...summary("f"), plan: "platinum", logo_url: "/logo.png" }] });
    expect("list" in outcome && outcome.list[0]).toBe(kept);
  });
});
