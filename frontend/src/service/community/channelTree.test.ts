import { describe, expect, it } from "vitest";
import { buildChannelTree, canonicalStructure, defaultChannelRoute, pruneCollapsed, readCollapsed, rowHint, rowViewable, withStreamLive } from "./channelTree";
import { parseServerStructure } from "./serverRecords";
import { category, channel } from "./testFixtures";

const VIEW = 1 << 0;
const WATCH = 1 << 18;

describe("defaultChannelRoute", () => {
  it.each([
    [
      "general wins over position",
      [channel("first", { position: 0 }), channel("gen", { name: " General ", position: 3 })],
      "/hub/s/channel/gen",
    ],
    ["else the first text channel", [channel("b", { position: 1 }), channel("a", { position: 0 })], "/hub/s/channel/a"],
    [
      "only voice channels open the first voice channel",
      [channel("v2", { type: "voice", position: 2 }), channel("v1", { type: "voice", position: 1 })],
      "/hub/s/channel/v1",
    ],
    [
      "a stream comes before voice",
      [channel("v", { type: "voice", position: 0 }), channel("st", { type: "stream", position: 5 })],
      "/hub/s/channel/st",
    ],
    [
      "restricted and unviewable channels are skipped",
      [
        channel("general", { is_restricted: true }),
        channel("hidden", { effective_permissions: "0" }),
        channel("stream-no-watch", { type: "stream", effective_permissions: VIEW }),
        channel("ok", { position: 9, effective_permissions: String(VIEW) }),
      ],
      "/hub/s/channel/ok",
    ],
    [
      "a viewable stream needs both bits",
      [channel("v", { type: "voice" }), channel("st", { type: "stream", effective_permissions: VIEW | WATCH })],
      "/hub/s/channel/st",
    ],
    [
      "nothing viewable falls back to all channels",
      [channel("x", { is_restricted: true, position: 1 }), channel("y", { is_restricted: true, position: 0 })],
      "/hub/s/channel/y",
    ],
    ["no channel", [], "/hub/s"],
  ])("%s", (_label, channels, route) => {
    expect(defaultChannelRoute({ id: "s", channels })).toBe(route);
  });

  it("without a server id opens the welcome page", () => {
    expect(defaultChannelRoute({ id: "", channels: [channel("a")] })).toBe("/hub/welcome");
    expect(defaultChannelRoute(null)).toBe("/hub/welcome");
  });
});

describe("channel tree", () => {
  it("puts root channels first, then categories by position, and hides channels of unknown categories", () => {
    const tree = buildChannelTree({
      categories: [category("c2", 1), category("c1", 0)],
      channels: [
        channel("in-c2", { category_id: "c2" }),
        channel("root-b", { position: 1 }),
        channel("root-a", { position: 0 }),
        channel("lost", { category_id: "gone" }),
        channel("in-c1-late", { category_id: "c1", position: 4 }),
        channel("in-c1", { category_id: "c1", position: 1 }),
      ],
    });
    expect(tree.root.map((c) => c.id)).toEqual(["root-a", "root-b"]);
    expect(tree.categories.map((n) => [n.category.id, n.channels.map((c) => c.id)])).toEqual([
      ["c1", ["in-c1", "in-c1-late"]],
      ["c2", ["in-c2"]],
    ]);
  });

  it("canonical form ignores the order of arrival, and holds every field a view shows", () => {
    const ow = (role_id: string, deny: string | number) => ({ role_id, allow: "0", deny });
    const base = [
      { id: "1", position: 0, permission_overwrites: [ow("r1", "1"), ow("r2", "0")] },
      { id: "2", position: 1 },
    ];
    const a = parseServerStructure({ id: "s", channels: base });
    const b = parseServerStructure({ id: "s", channels: [base[1], { ...base[0], permission_overwrites: [ow("r2", 0), ow("r1", 1)] }] });
    expect(canonicalStructure(a)).toBe(canonicalStructure(b));
    // A change another admin makes to any of these must reach the views.
    for (const patch of [{ stream_is_live: true }, { description: "правила" }, { permission_overwrites: [ow("r1", "3"), ow("r2", "0")] }]) {
      const c = parseServerStructure({ id: "s", channels: [{ ...base[0], ...patch }, base[1]] });
      expect(canonicalStructure(c)).not.toBe(canonicalStructure(a));
    }
  });

  it("keeps collapse flags only for existing categories and survives bad storage", () => {
    expect(readCollapsed("not json")).toEqual({});
    expect(pruneCollapsed(readCollapsed('{"a":true,"b":true,"c":false}'), [category("a", 0)])).toEqual({ a: true });
  });
});

describe("stream live flag", () => {
  it("sets the flag of the named channel and keeps the object when nothing changes", () => {
    const s = parseServerStructure({ id: "s", channels: [{ id: "st", type: "stream" }, { id: "t" }] });
    const live = withStreamLive(s, "st", true);
    expect(live.channels.find((c) => c.id === "st")?.stream_is_live).toBe(true);
    expect(withStreamLive(live, "st", true)).toBe(live);
    expect(withStreamLive(s, "missing", true)).toBe(s);
  });
});

describe("a sidebar row", () => {
  const bits = (...list: number[]) => String(list.reduce((m, b) => m | (1 << b), 0));
  it.each([
    ["text without SEND_MESSAGES", channel("t", { effective_permissions: bits(0) }), true, "Только чтение"],
    ["voice without CONNECT", channel("v", { type: "voice", effective_permissions: bits(0) }), true, "Подключение недоступно"],
    ["voice without SPEAK", channel("v", { type: "voice", effective_permissions: bits(0, 10) }), true, "Только слушать"],
    ["stream without WATCH_STREAMS", channel("s", { type: "stream", effective_permissions: bits(0) }), true, "Просмотр трансляции недоступен"],
    ["stream without its chat", channel("s", { type: "stream", effective_permissions: bits(0, 18) }), true, "Чат трансляции только для чтения"],
    ["without VIEW_CHANNEL", channel("t", { effective_permissions: bits(1) }), false, ""],
    ["restricted", channel("t", { is_restricted: true }), false, ""],
    ["without a mask", channel("s", { type: "stream" }), true, ""],
  ])("%s", (_label, row, opens, hint) => {
    expect([rowViewable(row), rowHint(row)]).toEqual([opens, hint]);
  });
});
