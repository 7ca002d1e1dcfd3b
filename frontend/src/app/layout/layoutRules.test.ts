import { describe, expect, it, vi } from "vitest";
import { channelRights, layoutBaseMask, serverRights } from "./channelRights";
import { announceLayoutFlag, BAN_LAYOUT_KEY, flagFromEvent, readBanLayout } from "./layoutFlags";
import { isDmArea, isValidServerId, membersPanelKey, serverRouteOf } from "./routeAreas";
import { classifyStructureFailure, reportServerUnavailable } from "../../service/serverUnavailable";
import { pageEventNames } from "../../service/pageEvents";

const ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const bits = (...b: number[]) => String(b.reduce((m, n) => m + 2 ** n, 0));

describe("route areas", () => {
  it.each([
    ["/dm/u1", true],
    ["/friends", true],
    ["/friends/add/x", true],
    ["/friendship", false],
    ["/hub/x", false],
  ])("%s in the direct-message area: %s", (path, dm) => {
    expect(isDmArea(path)).toBe(dm);
  });

  it("tells server pages and members-panel keys", () => {
    expect(isValidServerId(ID.toUpperCase())).toBe(true);
    expect(isValidServerId("42")).toBe(false);
    expect(serverRouteOf(`/hub/${ID}/channel/c1?x=1`)).toEqual({ serverId: ID, channelId: "c1" });
    expect(serverRouteOf("/hub/welcome")).toBeNull();
    expect(serverRouteOf(`/hub/${ID}/settings`)).toBeNull();
    expect(membersPanelKey(`/hub/${ID}/channel/c`)).toBe(`vl:membersOpen:${ID}`);
    expect(membersPanelKey("/hub/not-a-uuid")).toBe("vl:membersOpen:global");
    expect(membersPanelKey("/friends")).toBe("vl:dmNotificationsOpen");
  });
});

describe("channel rights", () => {
  it.each([
    ["text, no mask", { type: "text" }, { view: true, read: true, write: true, attachFiles: true, connect: false }],
    ["text without history", { type: "text", effective_permissions: bits(0, 1) }, { view: true, read: false, write: true }],
    ["stream watch only", { type: "stream", effective_permissions: bits(0, 18) }, { read: true, write: false }],
    ["stream chat", { type: "stream", effective_permissions: bits(0, 18, 19, 17, 4) }, { write: true, manageMessages: true, attachFiles: true }],
    ["voice listen only", { type: "voice", effective_permissions: bits(0, 10) }, { read: true, connect: true, speak: false }],
    ["restricted", { type: "text", is_restricted: true }, { view: false, read: false, write: false }],
  ] as const)("%s", (_label, channel, expected) => {
    expect(channelRights({ is_restricted: false, ...channel })).toMatchObject(expected);
  });

  it("decides management from ownership or any manager bit", () => {
    const base = { serverIdValid: true, detailsAreThisServer: true, ownerId: "o", userId: "u", baseMask: 0n };
    expect(serverRights(base)).toEqual({ manage: false, invite: false, launchStream: false });
    expect(serverRights({ ...base, userId: "o" }).manage).toBe(true);
    expect(serverRights({ ...base, baseMask: 1n << 25n })).toEqual({ manage: true, invite: true, launchStream: true });
    expect(serverRights({ ...base, baseMask: 1n << 16n })).toEqual({ manage: false, invite: false, launchStream: true });
    expect(serverRights({ ...base, userId: "o", detailsAreThisServer: false }).manage).toBe(false);
    expect(layoutBaseMask({ base_mask: "4", permissions: 8 })).toBe(4n);
  });
});

describe("layout flags and unavailable servers", () => {
  it("announces a flag with its event and reads it back from the detail or storage", () => {
    const events = new EventTarget();
    const seen: unknown[] = [];
    events.addEventListener(BAN_LAYOUT_KEY, (e) => seen.push(flagFromEvent(e, BAN_LAYOUT_KEY, { storage: localStorage }, readBanLayout)));
    announceLayoutFlag({ storage: localStorage, events }, BAN_LAYOUT_KEY, { hubId: "s", banned: true, platformBlocked: false });
    events.dispatchEvent(new Event(BAN_LAYOUT_KEY));
    expect(seen).toEqual([
      { hubId: "s", banned: true, platformBlocked: false },
      { hubId: "s", banned: true, platformBlocked: false },
    ]);
  });

  it("forgets the last server, logs by reason, and fires both events in order", () => {
    sessionStorage.setItem("vl:lastHub", "/hub/s1/channel/c");
    const events = new EventTarget();
    const order: string[] = [];
    events.addEventListener(pageEventNames.serverUnavailable, () => order.push("unavailable"));
    events.addEventListener(pageEventNames.serversChanged, () => order.push("changed"));
    const log = vi.fn();
    const notice = { serverId: "s1", reason: "platform_blocked" as const, source: "channel-page-fetch", message: "x" };
    reportServerUnavailable(notice, { session: sessionStorage, events, log });
    expect(sessionStorage.getItem("vl:lastHub")).toBeNull();
    expect(log).toHaveBeenCalledWith("warn", "server unavailable detected", "server-runtime", notice);
    expect(order).toEqual(["unavailable", "changed"]);

    sessionStorage.setItem("vl:lastHub", "/hub/other");
    reportServerUnavailable({ ...notice, reason: "deleted" }, { session: sessionStorage, events, log });
    expect(sessionStorage.getItem("vl:lastHub")).toBe("/hub/other");
    expect(log).toHaveBeenLastCalledWith("info", "server unavailable detected", "server-runtime", expect.anything());
    reportServerUnavailable({ ...notice, serverId: "" }, { session: sessionStorage, events, log });
    expect(log).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["server blocked by platform administration", "platform-blocked"],
    ["Server not found", "deleted"],
    ["not found", "deleted"],
    ["internal error", "error"],
  ])("structure failure %j is %s", (raw, kind) => {
    expect(classifyStructureFailure(raw)).toBe(kind);
  });
});
