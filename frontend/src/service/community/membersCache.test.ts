import { afterEach, describe, expect, it, vi } from "vitest";
import { parseMember, type Member } from "./members";
import { clearMembersCacheForTests, readServerMembers, writeServerMembers } from "./membersCache";
import { pageEventNames } from "../pageEvents";

const member = (id: string, status: string): Member => parseMember({ user_id: id, nickname: id, status })!;

describe("members cache", () => {
  afterEach(() => clearMembersCacheForTests());

  it("stores members by user id and announces them", () => {
    const events = new EventTarget();
    const seen = vi.fn();
    events.addEventListener(pageEventNames.serverMembersUpdated, (e) => seen((e as CustomEvent).detail));
    writeServerMembers("s", [member("a", "online")], events);
    expect(readServerMembers("s")?.a.nickname).toBe("a");
    expect(seen).toHaveBeenCalledWith({ serverId: "s", members: { a: expect.objectContaining({ user_id: "a" }) } });
    expect(readServerMembers("other")).toBeNull();
  });
});
