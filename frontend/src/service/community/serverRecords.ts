// Server and channel records as the page keeps them. Answers from the service
// are checked field by field; anything of the wrong type falls back to empty.

import { finiteNumber, idText, record } from "../../lib/decode";

export type ChannelType = "text" | "voice" | "stream";

export interface PermissionOverwrite {
  role_id: string;
  allow: number | string;
  deny: number | string;
}

export interface Channel {
  id: string;
  type: ChannelType;
  name: string;
  description: string;
  position: number;
  category_id: string | null;
  is_restricted: boolean;
  stream_is_live: boolean;
  bitrate: number;
  user_limit: number;
  effective_permissions?: string | number;
  permission_overwrites: PermissionOverwrite[];
}

export interface Category {
  id: string;
  name: string;
  position: number;
}

export interface ServerStructure {
  id: string;
  owner_id: string;
  name: string;
  description: string;
  logo_url: string;
  tag: string;
  plan: string;
  categories: Category[];
  channels: Channel[];
}

export interface Role {
  id: string;
  name: string;
  color: string;
  position: number;
  display_separately_in_members: boolean;
}

export const DEFAULT_BITRATE = 64000;
export const EVERYONE_ROLE = "@everyone";

function maskField(value: unknown): string | number | undefined {
  return typeof value === "string" || (typeof value === "number" && Number.isFinite(value)) ? value : undefined;
}

function channelType(value: unknown): ChannelType {
  return value === "voice" || value === "stream" ? value : "text";
}

export function parseOverwrite(value: unknown): PermissionOverwrite | null {
  const raw = record(value);
  const roleId = idText(raw.role_id);
  if (!roleId) return null;
  return { role_id: roleId, allow: maskField(raw.allow) ?? 0, deny: maskField(raw.deny) ?? 0 };
}

export function parseChannel(value: unknown): Channel | null {
  const raw = record(value);
  const id = idText(raw.id);
  if (!id) return null;
  const categoryId = idText(raw.category_id);
  const channel: Channel = {
    id,
    type: channelType(raw.type),
    name: idText(raw.name),
    description: idText(raw.description),
    position: finiteNumber(raw.position, 0),
    category_id: categoryId || null,
    is_restricted: raw.is_restricted === true,
    stream_is_live: raw.stream_is_live === true,
    bitrate: finiteNumber(raw.bitrate, DEFAULT_BITRATE),
    user_limit: Math.max(0, finiteNumber(raw.user_limit, 0)),
    permission_overwrites: Array.isArray(raw.permission_overwrites)
      ? raw.permission_overwrites.map(parseOverwrite).filter((o): o is PermissionOverwrite => o !== null)
      : [],
  };
  const effective = maskField(raw.effective_permissions);
  if (effective !== undefined) channel.effective_permissions = effective;
  return channel;
}

export function parseCategory(value: unknown): Category | null {
  const raw = record(value);
  const id = idText(raw.id);
  if (!id) return null;
  return { id, name: idText(raw.name), position: finiteNumber(raw.position, 0) };
}

export function parseServerStructure(value: unknown): ServerStructure {
  const raw = record(value);
  const list = <T>(items: unknown, parse: (v: unknown) => T | null): T[] =>
    Array.isArray(items) ? items.map(parse).filter((v): v is T => v !== null) : [];
  return {
    id: idText(raw.id),
    owner_id: idText(raw.owner_id),
    name: idText(raw.name),
    description: idText(raw.description),
    logo_url: idText(raw.logo_url),
    tag: idText(raw.tag),
    plan: idText(raw.plan),
    categories: list(raw.categories, parseCategory),
    channels: list(raw.channels, parseChannel),
  };
}

export function parseRole(value: unknown): Role | null {
  const raw = record(value);
  const id = idText(raw.id);
  if (!id) return null;
  return {
    id,
    name: idText(raw.name),
    color: idText(raw.color),
    position: finiteNumber(raw.position, 0),
    display_separately_in_members: raw.display_separately_in_members === true,
  };
}

// Roles are shown highest position first.
export function sortRoles(roles: readonly Role[]): Role[] {
  return [...roles].sort((a, b) => b.position - a.position);
}
