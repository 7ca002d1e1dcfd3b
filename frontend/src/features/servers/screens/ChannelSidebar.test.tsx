import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { category, channel } from "../testFixtures";
import type { ServerStructure } from "../records";
import { ChannelSidebar } from "./ChannelSidebar";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const structure: ServerStructure = {
  id: "s1", owner_id: "o", name: "S", description: "", logo_url: "", tag: "", plan: "free",
  categories: [category("cat1", 0)],
  channels: [channel("t1"), channel("v1", { type: "voice", category_id: "cat1" })],
};

const none: never[] = [];
// The presence hub as the sidebar sees it: who holds the feed of which server.
const hub = { held: [] as string[], acquire: vi.fn((serverId: string) => (hub.held.push(serverId), () => void hub.held.splice(hub.held.indexOf(serverId), 1))), subscribe: () => () => {}, getList: () => none };

vi.mock("./useServerStructure", () => ({ useServerStructure: () => ({ serverId: "s1", structure, reading: 0, failure: null }) }));
vi.mock("../../voice/VoiceProvider", () => ({ useOptionalVoice: () => ({ presence: hub }), useVoice: () => ({ presence: hub }) }));
vi.mock("../../voice/screens/VoiceChannelRows", () => ({ VoiceChannelRows: () => <div data-part="voice-rows" /> }));
const noUnread = { userId: "", serverCounts: {}, channelCounts: {}, channelServer: {}, ready: false };
vi.mock("../api", async (actual) => ({
  ...(await actual<typeof import("../api")>()),
  listMembers: async () => [],
  listRoles: async () => [],
  serverDetails: () => ({ getServerPermissions: async () => ({}) }),
  unreadStore: () => ({ subscribe: () => () => {}, getSnapshot: () => noUnread }),
}));

let root: Root;
let container: HTMLElement;

beforeEach(() => {
  localStorage.clear();
  hub.held = [];
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

describe("channel sidebar", () => {
  // The user's own server orders and removal come through the presence feed
  // of the open server, whether or not a voice row is drawn.
  it.each([
    ["its category open", {}, 1],
    ["its category collapsed", { cat1: true }, 0],
  ])("holds the open server's presence feed with the voice channel's %s", async (_name, collapsed, rowsDrawn) => {
    localStorage.setItem("vl:catCollapsed:s1", JSON.stringify(collapsed));
    await act(async () =>
      root.render(
        <MemoryRouter>
          <ChannelSidebar serverId="s1" channelId="t1" platformBlocked={false} />
        </MemoryRouter>,
      ),
    );
    expect(container.querySelectorAll('[data-part="voice-rows"]')).toHaveLength(rowsDrawn);
    expect(hub.held).toContain("s1");
    act(() => root.unmount());
    expect(hub.held).toEqual([]);
    root = createRoot(container);
  });
});
