import { describe, expect, it } from "vitest";
import { isNativeScreenSender, participantUserId } from "./identity";
import type { RoomParticipant } from "./roomSurface";

const fixed = { canUpdateMetadata: false };
const rewritable = { canUpdateMetadata: true };

describe("who a participant is", () => {
  it.each<[string, Partial<RoomParticipant> & { identity: string }, string, boolean]>([
    ["a plain identity", { identity: "u1" }, "u1", false],
    ["a sender identity", { identity: "u1#screen#3" }, "u1", true],
    ["the service's user id attribute", { identity: "vl-p-77", attributes: { user_id: "u1" }, permissions: fixed }, "u1", false],
    ["the service's user id in the metadata", { identity: "vl-p-77", metadata: '{"user_id":"u1"}', permissions: fixed }, "u1", false],
    ["the attribute before the metadata", { identity: "x", attributes: { user_id: "u1" }, metadata: '{"user_id":"u2"}', permissions: fixed }, "u1", false],
    ["the service's sender mark", { identity: "vl-s-9", attributes: { native_screen_publish: "1", user_id: "u1" }, permissions: fixed }, "u1", true],
    ["a sender mark other than \"1\"", { identity: "u2", attributes: { native_screen_publish: "true" }, permissions: fixed }, "u2", false],
    ["an unreadable metadata", { identity: "u3", metadata: "{", permissions: fixed }, "u3", false],
    ["a blank user id", { identity: "u3", attributes: { user_id: "  " }, permissions: fixed }, "u3", false],
    // Attributes a participant may rewrite itself name nobody and mark nothing.
    ["a self-set user id", { identity: "u4", attributes: { user_id: "u1" }, metadata: '{"user_id":"u1"}', permissions: rewritable }, "u4", false],
    ["a self-set sender mark", { identity: "u4", attributes: { native_screen_publish: "1" }, permissions: rewritable }, "u4", false],
    ["attributes without known permissions", { identity: "u5", attributes: { user_id: "u1", native_screen_publish: "1" } }, "u5", false],
  ])("%s", (_name, p, userId, sender) => {
    expect([participantUserId(p), isNativeScreenSender(p)]).toEqual([userId, sender]);
  });
});
