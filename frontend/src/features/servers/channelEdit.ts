import { hasBit, maskToWire, parsedMask, Permission, readMask, withBit } from "../../service/community/permissions";
import { EVERYONE_ROLE, type Channel, type PermissionOverwrite, type Role } from "../../service/community/serverRecords";
import { sanitizeChannelName } from "./sanitizeChannelName";

// The channel settings dialog: its starting values, who may see the chat, and
// the body it sends.

export const BITRATE_CHOICES_KBPS = [32, 48, 64, 96, 128] as const;
export const USER_LIMIT_MIN = 2;
export const USER_LIMIT_MAX = 40;
export const USER_LIMIT_WHEN_LIMITED = 10;

export interface ChannelEditForm {
  name: string;
  description: string;
  bitrateKbps: number;
  // null is "no limit".
  userLimit: number | null;
  selectedRoleIds: string[];
}

const everyoneOf = (roles: readonly Role[]) => roles.find((r) => r.name === EVERYONE_ROLE);

export function initialRoleSelection(channel: Channel, roles: readonly Role[]): string[] {
  const everyone = everyoneOf(roles);
  const fallback = everyone ? [everyone.id] : [];
  if (channel.permission_overwrites.length === 0) return fallback;
  const byRole = new Map(channel.permission_overwrites.map((o) => [o.role_id, o]));
  const selected = roles
    .filter((role) => {
      const o = byRole.get(role.id);
      if (!o) return role.name === EVERYONE_ROLE;
      return hasBit(readMask(o.allow), Permission.VIEW_CHANNEL) && !hasBit(readMask(o.deny), Permission.VIEW_CHANNEL);
    })
    .map((r) => r.id);
  return selected.length > 0 ? selected : fallback;
}

export function initialEditForm(channel: Channel, roles: readonly Role[]): ChannelEditForm {
  const voice = channel.type === "voice";
  return {
    name: channel.name,
    description: channel.description,
    bitrateKbps: voice && channel.bitrate > 0 ? Math.round(channel.bitrate / 1000) : 64,
    userLimit: voice && channel.user_limit > 0 ? channel.user_limit : null,
    selectedRoleIds: initialRoleSelection(channel, roles),
  };
}

// A typed limit is clamped to 2..40; an emptied or unreadable field keeps the previous value.
export function typedUserLimit(typed: string, previous: number): number {
  const value = Number.parseInt(typed.trim(), 10);
  if (!Number.isFinite(value)) return previous;
  return Math.min(USER_LIMIT_MAX, Math.max(USER_LIMIT_MIN, value));
}

function keepForm(original: number | string, mask: bigint): number | string {
  return typeof original === "string" ? mask.toString() : maskToWire(mask);
}

// Only the VIEW_CHANNEL bit is decided here. Every other bit of an existing
// overwrite, and the overwrites of roles outside the list, stay as they were:
// a selected role gains the allow bit and loses the deny bit, an unselected
// role loses the allow bit ("@everyone" is also denied), and an overwrite goes
// away only once both of its masks are empty. An overwrite with a mask that
// cannot be read is sent back as it came.
export function editedOverwrites(
  existing: readonly PermissionOverwrite[],
  roles: readonly Role[],
  selectedRoleIds: readonly string[],
): PermissionOverwrite[] {
  const selected = new Set(selectedRoleIds);
  const listed = new Map(roles.map((r) => [r.id, r]));
  const seen = new Set<string>();
  const out: PermissionOverwrite[] = [];
  const bit = Permission.VIEW_CHANNEL;

  for (const o of existing) {
    seen.add(o.role_id);
    const role = listed.get(o.role_id);
    let allow = parsedMask(o.allow);
    let deny = parsedMask(o.deny);
    // A mask this page cannot read goes back untouched rather than rebuilt
    // from nothing, so its stored rights are not lost.
    if (!role || allow === null || deny === null) {
      out.push(o);
      continue;
    }
    if (selected.has(role.id)) {
      allow = withBit(allow, bit, true);
      deny = withBit(deny, bit, false);
    } else {
      allow = withBit(allow, bit, false);
      if (role.name === EVERYONE_ROLE) deny = withBit(deny, bit, true);
    }
    if (allow === 0n && deny === 0n) continue;
    out.push({ role_id: o.role_id, allow: keepForm(o.allow, allow), deny: keepForm(o.deny, deny) });
  }

  for (const role of roles) {
    if (seen.has(role.id)) continue;
    if (selected.has(role.id)) out.push({ role_id: role.id, allow: 1, deny: 0 });
    else if (role.name === EVERYONE_ROLE) out.push({ role_id: role.id, allow: 0, deny: 1 });
  }
  return out;
}

export const EMPTY_EDIT_NAME_TEXT = "Название обязательно (после форматирования оно не должно быть пустым)";

export interface ChannelEditBody {
  name: string;
  description: string;
  bitrate?: number;
  user_limit?: number;
  permission_overwrites?: PermissionOverwrite[];
}

export type ChannelEditOutcome = { ok: true; body: ChannelEditBody } | { ok: false; error: string };

// Roles are passed only when they were loaded; without them the overwrites are not sent.
export function channelEditBody(channel: Channel, form: ChannelEditForm, roles: readonly Role[] | null): ChannelEditOutcome {
  const name = sanitizeChannelName(form.name);
  if (!name) return { ok: false, error: EMPTY_EDIT_NAME_TEXT };
  const body: ChannelEditBody = { name, description: form.description };
  if (channel.type === "voice") {
    body.bitrate = form.bitrateKbps * 1000;
    body.user_limit = form.userLimit ?? 0;
  }
  if (roles) body.permission_overwrites = editedOverwrites(channel.permission_overwrites, roles, form.selectedRoleIds);
  return { ok: true, body };
}
