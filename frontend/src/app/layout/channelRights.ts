import { hasBit, Permission, readMask } from "../../service/community/permissions";
import type { Channel } from "../../service/community/serverRecords";
import type { ChannelRights } from "../../service/channelRights";

// What the user may do in the open channel, and on the open server.

const NONE: ChannelRights = {
  view: false,
  read: false,
  write: false,
  manageMessages: false,
  attachFiles: false,
  connect: false,
  speak: false,
};

export function channelRights(channel: Pick<Channel, "type" | "is_restricted" | "effective_permissions">): ChannelRights {
  if (channel.is_restricted) return NONE;
  const mask = channel.effective_permissions === undefined ? null : readMask(channel.effective_permissions);
  const has = (bit: number) => mask === null || hasBit(mask, bit);
  const view = has(Permission.VIEW_CHANNEL);
  const type = channel.type;
  const textual = type === "text" || type === "stream";
  return {
    view,
    read:
      type === "voice"
        ? view
        : type === "stream"
          ? view && has(Permission.WATCH_STREAMS)
          : view && has(Permission.READ_MESSAGE_HISTORY),
    write: type === "text" ? has(Permission.SEND_MESSAGES) : type === "stream" && has(Permission.SEND_STREAM_MESSAGES),
    manageMessages:
      type === "text" ? has(Permission.MANAGE_MESSAGES) : type === "stream" && has(Permission.MANAGE_STREAM_MESSAGES),
    attachFiles: textual && has(Permission.ATTACH_FILES),
    connect: type === "voice" && has(Permission.CONNECT),
    speak: type === "voice" && has(Permission.CONNECT) && has(Permission.SPEAK),
  };
}

// The layout's base mask: base_permissions, else base_mask, else permissions.
export function layoutBaseMask(answer: unknown): bigint {
  if (!answer || typeof answer !== "object") return 0n;
  const r = answer as Record<string, unknown>;
  const value = r.base_permissions ?? r.base_mask ?? r.permissions;
  return readMask(value);
}

const MANAGER_BITS = [
  Permission.MANAGE_ROLES,
  Permission.MANAGE_SERVER,
  Permission.KICK_MEMBERS,
  Permission.BAN_MEMBERS,
  Permission.CREATE_INVITES,
];

export interface ServerRights {
  manage: boolean;
  invite: boolean;
  launchStream: boolean;
}

export function serverRights(input: {
  serverIdValid: boolean;
  detailsAreThisServer: boolean;
  ownerId: string;
  userId: string;
  baseMask: bigint;
}): ServerRights {
  const manage =
    input.serverIdValid &&
    input.detailsAreThisServer &&
    ((input.userId !== "" && input.ownerId === input.userId) || MANAGER_BITS.some((b) => hasBit(input.baseMask, b)));
  return {
    manage,
    invite: manage || hasBit(input.baseMask, Permission.CREATE_INVITES),
    launchStream: manage || hasBit(input.baseMask, Permission.LAUNCH_STREAM),
  };
}
