import { describe, expect, it } from "vitest";
import { channelEditBody, editedOverwrites, initialEditForm, initialRoleSelection, typedUserLimit } from "./channelEdit";
import type { PermissionOverwrite, Role } from "../../service/community/serverRecords";
import { channel } from "../../service/community/testFixtures";

const role = (id: string, name = id, position = 1): Role => ({
  id,
  name,
  color: "",
  position,
  display_separately_in_members: false,
});
const everyone = role("ev", "@everyone", 0);
const mods = role("mods");
const guests = role("guests");
const roles = [mods, guests, everyone];

const SEND = 1 << 1;

describe("initial role selection", () => {
  it.each<[string, PermissionOverwrite[], string[]]>([
    ["no overwrites selects @everyone", [], ["ev"]],
    [
      "roles allowed to view, plus @everyone without an overwrite",
      [
        { role_id: "mods", allow: 1, deny: 0 },
        { role_id: "guests", allow: "0", deny: "1" },
      ],
      ["mods", "ev"],
    ],
    ["allow and deny both set means closed", [{ role_id: "mods", allow: 1, deny: 1 }, { role_id: "ev", allow: 0, deny: 1 }], ["ev"]],
  ])("%s", (_label, overwrites, selected) => {
    expect(initialRoleSelection(channel("c", { permission_overwrites: overwrites }), roles)).toEqual(selected);
  });
});

describe("edited overwrites", () => {
  it("changes only the view bit and keeps other bits and unknown roles", () => {
    const existing: PermissionOverwrite[] = [
      { role_id: "mods", allow: 1 | SEND, deny: 0 },
      { role_id: "guests", allow: 1, deny: SEND },
      { role_id: "ev", allow: SEND, deny: 0 },
      { role_id: "not-listed", allow: "5", deny: "0" },
    ];
    expect(editedOverwrites(existing, roles, ["mods"])).toEqual([
      { role_id: "mods", allow: 1 | SEND, deny: 0 },
      { role_id: "guests", allow: 0, deny: SEND },
      { role_id: "ev", allow: SEND, deny: 1 },
      { role_id: "not-listed", allow: "5", deny: "0" },
    ]);
  });

  it("drops an overwrite once both masks are empty and adds new ones in the plain form", () => {
    const existing: PermissionOverwrite[] = [{ role_id: "guests", allow: 1, deny: 0 }];
    expect(editedOverwrites(existing, roles, ["mods"])).toEqual([
      { role_id: "mods", allow: 1, deny: 0 },
      { role_id: "ev", allow: 0, deny: 1 },
    ]);
  });

  it("a selected role loses its view deny; text masks stay text, wide ones stay exact", () => {
    const wide = (1n << 60n) | 1n;
    const existing: PermissionOverwrite[] = [{ role_id: "mods", allow: wide.toString(), deny: "1" }];
    expect(editedOverwrites(existing, roles, ["mods", "ev"])).toEqual([
      { role_id: "mods", allow: wide.toString(), deny: "0" },
      { role_id: "ev", allow: 1, deny: 0 },
    ]);
  });

  it("an overwrite read from a large JSON number keeps exactly its own bits", () => {
    // 2^60 + 2^20: a whole number above 2^53 that a double holds exactly.
    const existing: PermissionOverwrite[] = [{ role_id: "guests", allow: 2 ** 60 + 2 ** 20, deny: 2 ** 62 }];
    expect(editedOverwrites(existing, roles, ["guests"])).toEqual([
      { role_id: "guests", allow: ((1n << 60n) | (1n << 20n) | 1n).toString(), deny: (1n << 62n).toString() },
      { role_id: "ev", allow: 0, deny: 1 },
    ]);
  });
  it.each<[string, number | string]>([
    ["negative", -1],
    ["fractional", 1.5],
    ["wider than 64 bits", "18446744073709551617"],
  ])("an overwrite with a %s mask goes back as it was", (_label, mask) => {
    const existing: PermissionOverwrite[] = [
      { role_id: "mods", allow: mask, deny: 0 },
      { role_id: "guests", allow: 1 | SEND, deny: mask },
    ];
    expect(editedOverwrites(existing, roles, ["ev"])).toEqual([...existing, { role_id: "ev", allow: 1, deny: 0 }]);
  });
});

describe("channel edit body", () => {
  const voice = channel("v", { type: "voice", name: "Room", bitrate: 95600, user_limit: 12 });

  it("starts a voice channel from its bitrate and limit, others from the defaults", () => {
    expect(initialEditForm(voice, [])).toMatchObject({ bitrateKbps: 96, userLimit: 12 });
    expect(initialEditForm(channel("t", { bitrate: 128000, user_limit: 5 }), [])).toMatchObject({
      bitrateKbps: 64,
      userLimit: null,
    });
  });

  it("sends bitrate in bits, 0 for no limit, and overwrites only when roles were loaded", () => {
    const form = { ...initialEditForm(voice, roles), name: " --Big   room-- ", userLimit: null };
    const withRoles = channelEditBody(voice, form, roles);
    expect(withRoles).toEqual({
      ok: true,
      body: {
        name: "Big room",
        description: "",
        bitrate: 96000,
        user_limit: 0,
        permission_overwrites: [{ role_id: "ev", allow: 1, deny: 0 }],
      },
    });
    const without = channelEditBody(voice, form, null);
    expect(without.ok && "permission_overwrites" in without.body).toBe(false);
  });

  it("refuses a name that sanitises to nothing", () => {
    expect(channelEditBody(voice, { ...initialEditForm(voice, []), name: "$$$" }, null)).toEqual({
      ok: false,
      error: "Название обязательно (после форматирования оно не должно быть пустым)",
    });
  });

  it.each([
    ["1", 7, 2],
    ["99", 7, 40],
    ["", 7, 7],
    ["15", 7, 15],
  ])("typed limit %j with previous %i gives %i", (typed, previous, expected) => {
    expect(typedUserLimit(typed, previous)).toBe(expected);
  });
});
