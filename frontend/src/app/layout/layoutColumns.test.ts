import { describe, expect, it } from "vitest";
import { layoutColumns, narrowPaneOnEnter, type LayoutInput } from "./layoutColumns";

const base: LayoutInput = {
  path: "/hub/s1/channel/c1",
  membersOpen: true,
  banLayout: null,
  emptyLayout: null,
  streamFullscreen: false,
  liveStreamOpen: false,
};

describe("layout columns", () => {
  it.each<[string, Partial<LayoutInput>, string]>([
    ["a channel page", {}, "rail sidebar topBar right"],
    ["members closed", { membersOpen: false }, "rail sidebar topBar"],
    ["server settings", { path: "/hub/s1/settings/roles" }, "rail"],
    ["welcome", { path: "/hub/welcome" }, "rail"],
    ["banned here", { banLayout: { hubId: "s1", banned: true, platformBlocked: false } }, "rail"],
    ["banned elsewhere", { banLayout: { hubId: "s2", banned: true, platformBlocked: false } }, "rail sidebar topBar right"],
    ["empty server", { emptyLayout: { hubId: "s1", empty: true } }, "rail"],
    ["a live stream channel", { liveStreamOpen: true }, "rail sidebar"],
    ["stream full screen", { streamFullscreen: true }, ""],
    ["direct messages", { path: "/dm/u1" }, "rail sidebar topBar right"],
  ])("%s", (_label, patch, shown) => {
    const columns = layoutColumns({ ...base, ...patch });
    expect(Object.entries(columns).filter(([, on]) => on).map(([k]) => k).join(" ")).toBe(shown);
  });

  it.each([
    ["/hub/s1", false, "sidebar"],
    ["/hub/s1/channel/c1", false, "content"],
    ["/hub/s1", true, "content"],
    ["/friends", false, "content"],
    ["/hub/discover", false, "content"],
  ] as const)("narrow window enters %s (marked %s) on %s", (path, marked, pane) => {
    expect(narrowPaneOnEnter(path, marked)).toBe(pane);
  });
});
