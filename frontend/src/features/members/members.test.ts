import { describe, expect, it } from "vitest";
import { avatarInitials } from "../../ui/avatar/avatarCache";
import { cardRoles, cardStatusLabel, groupMembers, listStatusLabel, memberDisplayName, membersSignature } from "./memberGroups";
import { parseMember, type Member, type MemberRole } from "../../service/community/members";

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
