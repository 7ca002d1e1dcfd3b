import { afterEach, describe, expect, it, vi } from "vitest";
import { AvatarCache, avatarInitials } from "./avatarCache";
import { cardRoles, cardStatusLabel, groupMembers, listStatusLabel, memberDisplayName, membersSignature } from "./memberGroups";
import { clearMembersCacheForTests, readServerMembers, writeServerMembers } from "./membersCache";
import { parseMember, type Member, type MemberRole } from "./records";
import { pageEventNames } from "../../service/pageEvents";

const role = (id: string, position: number, separate = true, name = id): MemberRole => ({
  id,
  name,
  color: `#${id}`,
  position,
  display_separately_in_members: separate,
});
const member = (id: string, status: string, roles: MemberRole[] = []): Member =>
  parseMember({ user_id: id, nickname: id, status, roles })!;

describe("member groups", () => {
  const admin = role("adm", 10);
  const mod = role("mod", 5);
  const plain = role("plain", 20, false);

  it("groups online members by their first separate role, highest first, then online and offline", () => {
    const groups = groupMembers(
      [
        member("a", "online", [plain, mod]),
        member("b", "idle", [admin]),
        member("me", "dnd", [mod]),
        member("c", "online"),
        member("d", "offline", [admin]),
      ],
      "me",
    );
    expect(groups.map((g) => [g.title, g.members.map((m) => m.user_id)])).toEqual([
      ["adm — 1", ["b"]],
      ["mod — 2", ["me", "a"]],
      ["Онлайн — 1", ["c"]],
      ["Не в сети — 1", ["d"]],
    ]);
    expect(groups[0].color).toBe("#adm");
  });

  it("an offline member is listed as invisible, but the card says offline", () => {
    expect(listStatusLabel("offline")).toBe("Невидимка");
    expect(cardStatusLabel("offline")).toBe("Не в сети");
    expect(cardStatusLabel("busy")).toBe("busy");
  });

  it("the signature ignores names but not status or role layout", () => {
    const base = [member("a", "online", [role("r", 1)])];
    const renamed = [{ ...base[0], nickname: "other" }];
    expect(membersSignature(renamed)).toBe(membersSignature(base));
    expect(membersSignature([member("a", "idle", [role("r", 1)])])).not.toBe(membersSignature(base));
    expect(membersSignature([member("a", "online", [role("r", 1, false)])])).not.toBe(membersSignature(base));
  });

  it("names, card roles and initials fall back in order", () => {
    expect(memberDisplayName({ user_id: "u", nickname: "", first_name: "Иван", last_name: "Петров" })).toBe("Иван Петров");
    expect(memberDisplayName({ user_id: "u", nickname: "", first_name: "", last_name: "" })).toBe("u");
    const everyone = role("e", 0, false, "@everyone");
    expect(cardRoles([everyone, mod], []).map((r) => r.id)).toEqual(["mod"]);
    expect(cardRoles([], [everyone]).map((r) => r.id)).toEqual(["e"]);
    expect(avatarInitials("иван петров")).toBe("ИП");
    expect(avatarInitials("", "player")).toBe("PL");
    expect(avatarInitials("", "")).toBe("VL");
  });
});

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

describe("avatar cache", () => {
  it("makes one request for concurrent loads of one address and keeps the result", async () => {
    const loader = { fetchBlob: vi.fn(async () => new Blob(["x"])), toDataUrl: vi.fn(async () => "data:image/png;base64,eA==") };
    const cache = new AvatarCache(loader);
    const [a, b] = await Promise.all([cache.load("/media/a.png"), cache.load("/media/a.png")]);
    expect(a).toBe("data:image/png;base64,eA==");
    expect(b).toBe(a);
    await cache.load("/media/a.png");
    expect(loader.fetchBlob).toHaveBeenCalledTimes(1);
  });

  it("gives no image for a failed fetch or a non-fetchable address", async () => {
    const loader = { fetchBlob: vi.fn(async () => Promise.reject(new Error("404"))), toDataUrl: vi.fn() };
    const cache = new AvatarCache(loader);
    expect(await cache.load("https://cdn.test/x.png")).toBeNull();
    expect(await cache.load("data:image/png;base64,AA")).toBeNull();
    expect(loader.fetchBlob).toHaveBeenCalledTimes(1);
  });
});
