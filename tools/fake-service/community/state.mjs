// Records of servers, their categories, channels, roles and members, bans,
// platform blocks and per-user unread counts, kept beside the service state
// of one run and dropped with it.
import { randomUUID } from "node:crypto";

import { wireMask } from "../masks.mjs";

const ALL = (1n << 63n) - 1n;
export const EVERYONE = "@everyone";
// An overwrite as answered; one a test marks is written with bare JSON
// integers however wide.
const overwriteView = ({ role_id, allow, deny, asJsonNumber }) => ({
  role_id,
  allow: wireMask(allow ?? 0, asJsonNumber),
  deny: wireMask(deny ?? 0, asJsonNumber),
});

// VIEW, SEND, READ_HISTORY, ATTACH, CONNECT, SPEAK, WATCH_STREAMS, SEND_STREAM_MESSAGES.
export const MEMBER_MASK = (1n << 0n) | (1n << 1n) | (1n << 3n) | (1n << 4n) | (1n << 10n) | (1n << 11n) | (1n << 18n) | (1n << 19n);

export class CommunityState {
  constructor(clock) {
    this.clock = clock;
    this.servers = new Map(); // id -> {id, owner_id, name, description, logo_url, tag, plan, created_at}
    this.categories = new Map(); // serverId -> [{id, name, position}]
    this.channels = new Map(); // serverId -> [channel]
    this.roles = new Map(); // serverId -> [{id, name, color, position, display_separately_in_members, permissions}]
    this.members = new Map(); // serverId -> [{user_id, role_ids, joined_at}]
    this.bans = new Map(); // `${serverId}|${userId}` -> {reason, banned_until}
    this.blocks = new Map(); // serverId -> {reason, blocked_at}
    this.unreads = new Map(); // userId -> Map(channelId -> count)
  }

  now() {
    return new Date(this.clock()).toISOString();
  }

  addServer({ id, ownerId, name, tag = "", plan = "free", description = "", logoUrl = "", memberIds = [] } = {}) {
    const server = {
      id: id ?? randomUUID(),
      owner_id: ownerId ?? "",
      name: name ?? "Сервер",
      description,
      logo_url: logoUrl,
      tag: tag || (name ?? "SRV").slice(0, 4).toUpperCase(),
      plan,
      created_at: this.now(),
    };
    this.servers.set(server.id, server);
    this.categories.set(server.id, []);
    this.channels.set(server.id, []);
    this.roles.set(server.id, [
      { id: randomUUID(), name: EVERYONE, color: "", position: 0, display_separately_in_members: false, permissions: MEMBER_MASK },
    ]);
    this.members.set(server.id, []);
    for (const userId of new Set([server.owner_id, ...memberIds].filter(Boolean))) this.addMember(server.id, userId);
    return server;
  }

  everyoneRole(serverId) {
    return (this.roles.get(serverId) ?? []).find((r) => r.name === EVERYONE);
  }

  addRole(serverId, { name, color = "", position = 1, separate = false, permissions = MEMBER_MASK } = {}) {
    const role = { id: randomUUID(), name, color, position, display_separately_in_members: separate, permissions };
    this.roles.get(serverId).push(role);
    return role;
  }

  addMember(serverId, userId, roleIds = []) {
    const list = this.members.get(serverId);
    if (!list || list.some((m) => m.user_id === userId)) return;
    list.push({ user_id: userId, role_ids: roleIds, joined_at: this.now() });
  }

  removeMember(serverId, userId) {
    const list = this.members.get(serverId);
    if (list) this.members.set(serverId, list.filter((m) => m.user_id !== userId));
  }

  isMember(serverId, userId) {
    return !!this.members.get(serverId)?.some((m) => m.user_id === userId);
  }

  addCategory(serverId, { id, name, position } = {}) {
    const list = this.categories.get(serverId);
    const category = { id: id ?? randomUUID(), name, position: position ?? list.length };
    list.push(category);
    return category;
  }

  addChannel(serverId, { id, type = "text", name, categoryId = null, position, overwrites = [], bitrate, userLimit, restricted } = {}) {
    const list = this.channels.get(serverId);
    const inContainer = list.filter((c) => (c.category_id ?? null) === (categoryId ?? null));
    const channel = {
      id: id ?? randomUUID(),
      server_id: serverId,
      type,
      name,
      description: "",
      position: position ?? inContainer.length,
      category_id: categoryId,
      bitrate: bitrate ?? (type === "voice" ? 64000 : undefined),
      user_limit: userLimit ?? 0,
      stream_is_live: false,
      restricted: !!restricted,
      permission_overwrites: overwrites,
    };
    list.push(channel);
    return channel;
  }

  findChannel(channelId) {
    for (const [serverId, list] of this.channels) {
      const channel = list.find((c) => c.id === channelId);
      if (channel) return { serverId, channel };
    }
    return null;
  }

  // The member's mask on the server: the owner holds every bit, others the
  // union of their roles and @everyone.
  baseMask(serverId, userId) {
    const server = this.servers.get(serverId);
    if (!server) return 0n;
    if (server.owner_id === userId) return ALL;
    const member = this.members.get(serverId)?.find((m) => m.user_id === userId);
    if (!member) return 0n;
    let mask = 0n;
    for (const role of this.roles.get(serverId) ?? []) {
      if (role.name === EVERYONE || member.role_ids.includes(role.id)) mask |= BigInt(role.permissions);
    }
    return mask;
  }

  // The channel's mask for a member: overwrites of @everyone and then of the
  // member's roles applied to the base mask.
  channelMask(serverId, channel, userId) {
    const base = this.baseMask(serverId, userId);
    if (base === ALL) return ALL;
    const member = this.members.get(serverId)?.find((m) => m.user_id === userId);
    const everyone = this.everyoneRole(serverId);
    let mask = base;
    const apply = (ow) => {
      mask = (mask & ~BigInt(ow.deny ?? 0)) | BigInt(ow.allow ?? 0);
    };
    for (const ow of channel.permission_overwrites) if (ow.role_id === everyone?.id) apply(ow);
    for (const ow of channel.permission_overwrites) if (member?.role_ids.includes(ow.role_id)) apply(ow);
    return mask;
  }

  channelView(serverId, channel, userId) {
    const mask = this.channelMask(serverId, channel, userId);
    const { restricted, server_id: _s, ...rest } = channel;
    return {
      ...rest,
      permission_overwrites: channel.permission_overwrites.map(overwriteView),
      is_restricted: restricted || (mask & 1n) === 0n,
      effective_permissions: mask.toString(),
    };
  }

  structure(serverId, userId) {
    const server = this.servers.get(serverId);
    return {
      ...server,
      categories: [...this.categories.get(serverId)],
      channels: this.channels.get(serverId).map((c) => this.channelView(serverId, c, userId)),
    };
  }

  serversOf(userId) {
    return [...this.servers.values()].filter((s) => this.isMember(s.id, userId));
  }

  unreadOf(userId) {
    if (!this.unreads.has(userId)) this.unreads.set(userId, new Map());
    return this.unreads.get(userId);
  }
}

// The community records of a service state, made on first use; a reset of
// the state drops them.
export function communityOf(state) {
  if (!state.community) state.community = new CommunityState(state.clock);
  return state.community;
}
