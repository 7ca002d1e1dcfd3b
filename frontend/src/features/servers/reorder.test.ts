import { describe, expect, it } from "vitest";
import { dropCategory, dropChannel } from "./reorder";
import { category, channel } from "../../service/community/testFixtures";

const cats = [category("a", 0), category("b", 1), category("c", 2), category("d", 3)];

describe("category drop", () => {
  it.each([
    ["edge 3 from index 1 lands at index 2", "catItem:b", "catDrop:3", ["a", "c", "b", "d"]],
    ["edge 0 moves to the front", "catItem:c", "catDrop:0", ["c", "a", "b", "d"]],
    ["an edge beyond the end is clamped", "catItem:a", "catDrop:99", ["b", "c", "d", "a"]],
    ["dropping on another category takes its index", "catItem:d", "catItem:b", ["a", "d", "b", "c"]],
  ])("%s", (_label, active, over, order) => {
    const result = dropCategory(cats, active, over)!;
    expect(result.categories.map((c) => c.id)).toEqual(order);
    expect(result.categories.map((c) => c.position)).toEqual([0, 1, 2, 3]);
  });

  it("sends only the categories whose position changed", () => {
    expect(dropCategory(cats, "catItem:b", "catDrop:3")!.items).toEqual([
      { category_id: "c", position: 1 },
      { category_id: "b", position: 2 },
    ]);
  });

  it.each([
    ["the edge right after itself", "catItem:b", "catDrop:2"],
    ["the edge right before itself", "catItem:b", "catDrop:1"],
    ["itself", "catItem:b", "catItem:b"],
    ["an unknown category", "catItem:zz", "catDrop:0"],
    ["a channel target", "catItem:b", "some-channel"],
  ])("does nothing when dropped on %s", (_label, active, over) => {
    expect(dropCategory(cats, active, over)).toBeNull();
  });

  it("renumbers gappy positions and reports them as changed", () => {
    const gappy = [category("x", 10), category("y", 20)];
    expect(dropCategory(gappy, "catItem:y", "catItem:x")!.items).toEqual([
      { category_id: "y", position: 0 },
      { category_id: "x", position: 1 },
    ]);
  });
});

describe("channel drop", () => {
  const categories = [category("k1", 0), category("k2", 1)];
  const channels = [
    channel("r0", { position: 0 }),
    channel("r1", { position: 1 }),
    channel("r2", { position: 2 }),
    channel("a0", { category_id: "k1", position: 0 }),
    channel("a1", { category_id: "k1", position: 1 }),
  ];

  it("appends to an empty category and sends the full order", () => {
    const result = dropChannel(channels, categories, "r1", "cont:cat:k2")!;
    expect(result.channels.find((c) => c.id === "r1")).toMatchObject({ category_id: "k2", position: 0 });
    expect(result.items).toEqual([
      { channel_id: "r0", category_id: null, position: 0 },
      { channel_id: "r2", category_id: null, position: 1 },
      { channel_id: "a0", category_id: "k1", position: 0 },
      { channel_id: "a1", category_id: "k1", position: 1 },
      { channel_id: "r1", category_id: "k2", position: 0 },
    ]);
  });

  it("dropping on its own container moves it to the end", () => {
    const result = dropChannel(channels, categories, "r0", "cont:root")!;
    expect(result.items.filter((i) => i.category_id === null).map((i) => i.channel_id)).toEqual(["r1", "r2", "r0"]);
  });

  // Before the row dropped on, or after it when the pointer was below its middle.
  it.each([
    ["down onto the lower half of the last row", "r0", "r2", true, ["r1", "r2", "r0"]],
    ["down onto the upper half of a row", "r0", "r2", false, ["r1", "r0", "r2"]],
    ["up onto the upper half of the first row", "r2", "r0", false, ["r2", "r0", "r1"]],
    ["up onto the lower half of a row", "r2", "r0", true, ["r0", "r2", "r1"]],
  ])("moves within its container %s", (_label, active, over, after, order) => {
    const result = dropChannel(channels, categories, active, over, after)!;
    expect(result.items.slice(0, 3)).toEqual(order.map((id, position) => ({ channel_id: id, category_id: null, position })));
  });

  it.each([
    ["before a row", false, ["a0", "r2", "a1"]],
    ["after the last row", true, ["a0", "a1", "r2"]],
  ])("inserts into another container %s", (_label, after, order) => {
    const result = dropChannel(channels, categories, "r2", "a1", after)!;
    expect(result.items.filter((i) => i.category_id === "k1")).toEqual(order.map((id, position) => ({ channel_id: id, category_id: "k1", position })));
  });

  it("keeps channels of unknown categories at the end, numbered inside their own group", () => {
    const withLost = [...channels, channel("lost", { category_id: "gone", position: 7 })];
    const result = dropChannel(withLost, categories, "a0", "cont:root")!;
    expect(result.items[result.items.length - 1]).toEqual({ channel_id: "lost", category_id: "gone", position: 0 });
  });

  it("refuses category targets, its own row and unknown containers", () => {
    expect(dropChannel(channels, categories, "r0", "catDrop:1")).toBeNull();
    expect(dropChannel(channels, categories, "r0", "catItem:k1")).toBeNull();
    expect(dropChannel(channels, categories, "r0", "r0")).toBeNull();
    expect(dropChannel(channels, categories, "r0", "cont:cat:nope")).toBeNull();
  });
});
