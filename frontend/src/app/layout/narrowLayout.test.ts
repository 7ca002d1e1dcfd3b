import { describe, expect, it } from "vitest";

import { narrowBack, narrowTitles, readMobileNavigate } from "./narrowLayout";

describe("narrow window", () => {
  it.each([
    ["details", true, true, { label: "Назад к чату", to: "content" }],
    ["content", true, true, { label: "К каналам", to: "sidebar" }],
    ["content", false, true, { label: "К спискам", to: "sidebar" }],
    ["content", false, false, { label: "К спискам", to: "rail" }],
    ["sidebar", true, true, { label: "К спискам", to: "rail" }],
    ["rail", false, false, null],
  ] as const)("back from %s (server %s, sidebar %s)", (pane, inServer, hasSidebar, back) => {
    expect(narrowBack(pane, inServer, hasSidebar)).toEqual(back);
  });

  it.each([
    [{ path: "/dm/u1", peerNickname: "Petr" }, "Petr", "Приватный чат"],
    [{ path: "/dm/u1", peerNickname: "" }, "Личные сообщения", "Приватный чат"],
    [{ path: "/friends" }, "Личные сообщения", "Друзья и диалоги"],
    [{ path: "/hub/s/channel/c", inServer: true, channelName: "общий", serverName: "Клуб" }, "общий", "Клуб"],
    [{ path: "/hub/s", inServer: true, serverName: "Клуб" }, "Клуб", "Навигация по серверу"],
    [{ path: "/hub/discover" }, "Серверы", "Публичные серверы"],
    [{ path: "/settings" }, "Velmora", ""],
  ])("titles of %o", (input, title, subtitle) => {
    const full = { peerNickname: "", serverName: "", channelName: "", inServer: false, ...input };
    expect(narrowTitles(full)).toEqual({ title, subtitle });
  });

  it("takes only known panes and rail sections from a navigate event", () => {
    expect(readMobileNavigate({ railSection: "dm", screen: "rail" })).toEqual({ railSection: "dm", screen: "rail" });
    expect(readMobileNavigate({ railSection: "x", screen: 3 })).toEqual({ railSection: null, screen: null });
    expect(readMobileNavigate(null)).toEqual({ railSection: null, screen: null });
  });
});
