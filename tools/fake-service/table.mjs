// The service's interface as the stand-in serves it: every REST route with
// its method, path and the fields of its request (`body`, `form` for
// multipart uploads, `query`) and of its answer (`answer` always present,
// `optional` when the case calls for it; given where the calling screen reads
// named fields of an object), the realtime topics with the event types each
// carries, and the socket's frames. Written from the service's own
// description, not from the page: the page's contract is checked against
// this table, so a path, method, topic or event type that the page gets
// wrong finds no route here.
//
// Path parameters are "{name}"; their names are the handlers' own and carry
// no meaning for the comparison.
const route = (method, path, shape = {}) => ({ method, path, ...shape });

export const ROUTES = {
  // Token refresh, sign-in, registration and the session.
  authRefresh: route("POST", "/auth/refresh", { body: ["refresh_token"], answer: ["access_token"], optional: ["refresh_token"] }),
  authLogin: route("POST", "/auth/login", {
    body: ["email_or_login", "password", "two_factor_code", "captcha_token", "captcha_mode"],
    optional: ["access_token", "refresh_token", "requires_two_factor", "requires_email_verification", "verification_email"],
  }),
  authLogout: route("POST", "/auth/logout", { body: ["refresh_token"] }),
  usersRegister: route("POST", "/users/register", {
    body: [
      "login", "nickname", "first_name", "last_name", "birth_date", "email", "password", "password_repeat",
      "terms_accepted", "terms_document_version", "terms_document_url",
      "personal_data_accepted", "personal_data_document_version", "personal_data_document_url",
      "age_confirmed", "age_confirmation_version", "age_confirmation_url", "device_kind", "captcha_token", "captcha_mode",
    ],
    answer: ["email_verification"],
  }),
  emailVerificationRequest: route("POST", "/auth/email-verification/request", { body: ["email_or_login"], optional: ["dev_code"] }),
  emailVerificationConfirm: route("POST", "/auth/email-verification/confirm", { body: ["email_or_login", "code"] }),
  passwordResetRequest: route("POST", "/auth/password-reset/request", { body: ["email"] }),
  passwordResetConfirm: route("POST", "/auth/password-reset/confirm", { body: ["email", "code", "new_password", "new_password_repeat"] }),
  usersMe: route("GET", "/users/me", { answer: ["id", "status"] }),
  usersMeStatus: route("PATCH", "/users/me/status", { body: ["status"] }),

  // Direct messages, users, friends and notifications.
  userProfile: route("GET", "/users/{userId}", { answer: ["is_friend", "profile"] }),
  dmThreads: route("GET", "/dm", { answer: ["items"] }),
  dmDirectThread: route("GET", "/dm/direct/{userId}"),
  dmMessages: route("GET", "/dm/{threadId}/messages", { query: ["limit", "before"] }),
  dmSendMessage: route("POST", "/dm/{threadId}/messages", { body: ["content", "reply_to_id"], form: ["content", "reply_to_id", "files"] }),
  dmEditMessage: route("PATCH", "/dm/{threadId}/messages/{messageId}", { body: ["content"] }),
  dmDeleteMessage: route("DELETE", "/dm/{threadId}/messages/{messageId}"),
  dmMarkRead: route("POST", "/dm/{threadId}/read"),
  dmCallStart: route("POST", "/dm/{threadId}/call/start"),
  dmCallEnd: route("POST", "/dm/{threadId}/call/end"),
  dmCallToken: route("POST", "/dm/{threadId}/livekit-token", { body: ["publish_video"], answer: ["url", "room", "token", "peer"] }),
  friendsList: route("GET", "/friends/list", { answer: ["items"] }),
  friendsIncoming: route("GET", "/friends/requests/incoming", { answer: ["items"] }),
  friendsOutgoing: route("GET", "/friends/requests/outgoing", { answer: ["items"] }),
  friendsSearch: route("GET", "/friends/search", { query: ["q"] }),
  friendRequest: route("POST", "/friends/{userId}", { answer: ["status"] }),
  friendAccept: route("POST", "/friends/{userId}/accept"),
  friendDecline: route("POST", "/friends/{userId}/decline"),
  friendDelete: route("DELETE", "/friends/{userId}"),
  friendInvitePreview: route("GET", "/friends/invites/{slug}"),
  friendInviteAccept: route("POST", "/friends/invites/{slug}/accept", { answer: ["id"] }),
  notificationsList: route("GET", "/notifications"),
  notificationRead: route("POST", "/notifications/{id}/read"),

  // Profile, privacy, security and sessions.
  usersMeUpdate: route("PATCH", "/users/me", {
    body: [
      "nickname", "first_name", "last_name", "birth_date", "email", "profile_banner_theme",
      "custom_status_emoji", "custom_status_text", "privacy_message_scope", "privacy_call_scope",
    ],
    optional: ["email_confirmation"],
  }),
  usersMeEmailConfirm: route("POST", "/users/me/email/confirm", { body: ["email_or_login", "code"] }),
  usersMeEmailResend: route("POST", "/users/me/email/request-confirmation", { body: [] }),
  usersMeAvatar: route("POST", "/users/me/avatar", { form: ["file"], answer: ["avatar_url"] }),
  // The address the service names an uploaded avatar by (its own choice; the
  // page only resolves the path it is given).
  avatarFile: route("GET", "/media/avatars/{fileName}"),
  usersMePassword: route("POST", "/users/me/password", { body: ["current_password", "new_password", "new_password_repeat"] }),
  twoFactorSetup: route("POST", "/users/me/2fa/setup", { body: [] }),
  twoFactorEnable: route("POST", "/users/me/2fa/enable", { body: ["code"], answer: ["backup_codes"] }),
  twoFactorDisable: route("POST", "/users/me/2fa/disable", { body: ["password", "code"] }),
  twoFactorBackupCodesRegenerate: route("POST", "/users/me/2fa/backup-codes/regenerate", { body: ["password", "code"], answer: ["backup_codes"] }),
  authSessions: route("GET", "/auth/sessions"),
  authSessionsEndOthers: route("POST", "/auth/sessions", { body: [] }),
  authSessionEnd: route("DELETE", "/auth/sessions/{id}"),

  // Feedback and the service's build.
  feedbackAdminAccess: route("GET", "/feedback/admin/access", { answer: ["allowed"] }),
  feedbackSend: route("POST", "/feedback", {
    body: ["topic", "message", "contact_email", "allow_contact", "page", "server_id", "client_version", "device_kind", "user_agent"],
  }),
  feedbackAdminInbox: route("GET", "/feedback/admin", { query: ["limit"] }),
  health: route("GET", "/health", { answer: ["build"] }),

  // Servers, channels, categories and unread counts.
  serversList: route("GET", "/servers"),
  serverCreate: route("POST", "/servers", { body: ["name", "tag"], answer: ["server_id", "general_channel_id"] }),
  serverGet: route("GET", "/servers/{serverId}"),
  serverSettingsSummary: route("GET", "/servers/{serverId}/settings-summary"),
  serverPermissionsMe: route("GET", "/servers/{serverId}/permissions/me", { optional: ["base_permissions", "basePerms", "base_permissions_mask"] }),
  serverRoles: route("GET", "/servers/{serverId}/roles"),
  channelCreate: route("POST", "/servers/{serverId}/channels", { body: ["type", "name", "category_id"] }),
  channelEdit: route("PATCH", "/servers/{serverId}/channels/{channelId}", {
    body: ["name", "description", "bitrate", "user_limit", "permission_overwrites"],
  }),
  channelDelete: route("DELETE", "/servers/{serverId}/channels/{channelId}"),
  channelsReorder: route("PATCH", "/servers/{serverId}/channels/reorder", { body: ["items"] }),
  categoryCreate: route("POST", "/servers/{serverId}/categories", { body: ["name"] }),
  categoryRename: route("PATCH", "/servers/{serverId}/categories/{categoryId}", { body: ["name"] }),
  categoryDelete: route("DELETE", "/servers/{serverId}/categories/{categoryId}"),
  categoriesReorder: route("PATCH", "/servers/{serverId}/categories/reorder", { body: ["items"] }),
  channelUnreads: route("GET", "/users/me/channel-unreads", { answer: ["server_counts", "channel_counts", "channel_server"] }),
  channelMarkRead: route("POST", "/channels/{channelId}/read"),

  // The server layout and channel page.
  serverLeave: route("DELETE", "/servers/{serverId}/membership"),
  serverBanStatus: route("GET", "/servers/{serverId}/ban-status", { answer: ["is_banned", "reason", "banned_until"] }),
  serverPlatformBlockStatus: route("GET", "/servers/{serverId}/platform-block-status", { answer: ["is_blocked", "reason", "blocked_at"] }),

  // Channel chat and media files.
  channelMessages: route("GET", "/channels/{channelId}/messages", { query: ["limit", "before"] }),
  channelMessageSend: route("POST", "/channels/{channelId}/messages", { body: ["content", "reply_to_id"], form: ["content", "reply_to_id", "files"] }),
  channelMessageEdit: route("PATCH", "/channels/{channelId}/messages/{messageId}", { body: ["content"] }),
  channelMessageDelete: route("DELETE", "/channels/{channelId}/messages/{messageId}"),
  channelReactionAdd: route("POST", "/channels/{channelId}/messages/{messageId}/reactions", { body: ["emoji"] }),
  channelReactionRemove: route("DELETE", "/channels/{channelId}/messages/{messageId}/reactions", { body: ["emoji"] }),
  chatMediaFile: route("GET", "/media/chat/{fileId}", { query: ["access_token"] }),

  // Members and profile cards.
  serverMembers: route("GET", "/servers/{serverId}/members"),
  serverMemberProfileCard: route("GET", "/servers/{serverId}/members/{userId}/profile-card"),

  // Server settings, access, members, bans, roles and invites.
  serverUpdate: route("PATCH", "/servers/{serverId}", { body: ["name", "tag", "description"] }),
  serverDelete: route("DELETE", "/servers/{serverId}"),
  serverLogoUpload: route("POST", "/servers/{serverId}/logo", { form: ["file"] }),
  serverAccessSettings: route("GET", "/servers/{serverId}/access-settings", {
    answer: ["access_mode", "age_gate_enabled", "rules_enabled", "rules_text", "public_category_id", "questions", "public_categories", "public_eligibility"],
  }),
  serverAccessSettingsSave: route("PUT", "/servers/{serverId}/access-settings", {
    body: ["access_mode", "age_gate_enabled", "rules_enabled", "rules_text", "public_category_id", "questions"],
  }),
  serverAccessInvite: route("GET", "/servers/{serverId}/access-invite", { answer: ["invite_url"] }),
  serverJoinApplications: route("GET", "/servers/{serverId}/join-applications", { query: ["status"] }),
  serverJoinApplicationDecide: route("POST", "/servers/{serverId}/join-applications/{applicationId}/{decision}", { body: [] }),
  serverMemberKick: route("DELETE", "/servers/{serverId}/members/{userId}"),
  serverMemberRolesSet: route("PUT", "/servers/{serverId}/members/{userId}/roles", { body: ["role_ids"] }),
  serverBans: route("GET", "/servers/{serverId}/bans"),
  serverBan: route("POST", "/servers/{serverId}/bans/{userId}", { body: ["duration_seconds", "reason"] }),
  serverUnban: route("DELETE", "/servers/{serverId}/bans/{userId}"),
  serverRoleCreate: route("POST", "/servers/{serverId}/roles", { body: ["name", "permissions", "color", "display_separately_in_members"] }),
  serverRoleUpdate: route("PATCH", "/servers/{serverId}/roles/{roleId}", { body: ["name", "permissions", "color", "display_separately_in_members"] }),
  serverRoleDelete: route("DELETE", "/servers/{serverId}/roles/{roleId}"),
  serverInvites: route("GET", "/servers/{serverId}/invites"),
  serverInviteCreate: route("POST", "/servers/{serverId}/invites", { body: ["expires_in_seconds", "max_uses"] }),
  serverInviteDeactivate: route("DELETE", "/servers/{serverId}/invites/{code}"),
  invitePreview: route("GET", "/invites/{code}", { answer: ["invite", "server", "access"] }),
  inviteAccept: route("POST", "/invites/{code}/accept", { body: ["accept_rules"], answer: ["server_id"] }),
  inviteApply: route("POST", "/invites/{code}/applications", { body: ["accept_rules", "answers"] }),

  // Discovery.
  publicServers: route("GET", "/servers/public", { answer: ["items", "categories", "can_manage_directory"] }),
  publicDirectoryAdd: route("PUT", "/servers/public-directory", { body: ["server_id"] }),
  publicDirectoryRemove: route("DELETE", "/servers/public-directory/{serverId}"),

  // Billing.
  publicDonations: route("GET", "/billing/donations/public"),
  billingDonationCreate: route("POST", "/billing/donations", {
    body: ["amountRubles", "amountMinor", "message", "offerAccepted", "offerDocumentVersion", "offerDocumentUrl", "device_kind"],
  }),
  billingDonationHistory: route("GET", "/billing/donations/history"),
  billingOrderCreate: route("POST", "/billing/orders", {
    body: ["planCode", "targetType", "targetId", "offerAccepted", "offerDocumentVersion", "offerDocumentUrl", "device_kind"],
  }),
  billingOrder: route("GET", "/billing/orders/{id}"),
  billingOrderStatus: route("GET", "/billing/orders/{id}/status", { answer: ["status"] }),
  serverSubscription: route("GET", "/servers/{id}/subscription"),
  usersMeSubscriptions: route("GET", "/users/me/subscriptions"),

  // Platform administration.
  platformAdminSummary: route("GET", "/platform-admin/summary"),
  platformAdminJoinApplications: route("GET", "/platform-admin/join-applications", { query: ["limit"] }),
  platformAdminUserSearch: route("GET", "/platform-admin/users/search", { query: ["limit", "q"] }),
  platformAdminUserBlocks: route("GET", "/platform-admin/users/blocks", { query: ["limit"] }),
  platformAdminUserBlock: route("POST", "/platform-admin/users/blocks", { body: ["user_id", "reason"] }),
  platformAdminUserUnblock: route("DELETE", "/platform-admin/users/blocks/{userId}"),
  platformAdminServerSearch: route("GET", "/platform-admin/servers/search", { query: ["limit", "q"] }),
  platformAdminServerBlocks: route("GET", "/platform-admin/servers/blocks", { query: ["limit"] }),
  platformAdminServerBlock: route("POST", "/platform-admin/servers/blocks", { body: ["server_id", "reason"] }),
  platformAdminServerUnblock: route("DELETE", "/platform-admin/servers/blocks/{serverId}"),
  platformAdminMessageSearch: route("GET", "/platform-admin/messages/search", { query: ["limit", "q"] }),
  platformAdminModerationJournal: route("GET", "/platform-admin/messages/moderation", { query: ["limit"] }),
  platformAdminModerate: route("POST", "/platform-admin/messages/moderation", { body: ["channel_id", "message_id", "reason"] }),

  // Stream rooms.
  streamRoomState: route("GET", "/servers/{serverId}/channels/{channelId}/stream-room"),
  streamRoomToken: route("POST", "/servers/{serverId}/channels/{channelId}/stream-room/token", { answer: ["url", "token"] }),
  streamRoomIngress: route("POST", "/servers/{serverId}/channels/{channelId}/stream-room/ingress", {
    body: ["profile_key", "refresh"],
    answer: ["whip_url", "whip_token", "rtmp_url", "rtmp_stream_key"],
  }),
  streamRoomStop: route("POST", "/servers/{serverId}/channels/{channelId}/stream-room/stop"),

  // Voice: room tokens (voice and the native screen share), ICE, presence,
  // moderation, the quality policy and telemetry.
  voiceServerToken: route("POST", "/servers/{serverId}/channels/{channelId}/livekit-token", {
    body: ["publish_video", "native_screen_publish"],
    answer: ["url", "room", "token"],
    optional: ["desktop_sender"],
  }),
  iceConfig: route("GET", "/rtc/ice-config", { answer: ["iceServers"], optional: ["expiresAt", "ttlSeconds"] }),
  voicePresenceList: route("GET", "/servers/{serverId}/voice-presence"),
  voicePresenceSelf: route("PATCH", "/servers/{serverId}/voice-presence/self", { body: ["channel_id", "self_muted", "self_deafened"] }),
  voiceMemberUpdate: route("PATCH", "/servers/{serverId}/voice-members/{userId}", {
    body: ["server_muted", "server_deafened"],
    answer: ["server_muted", "server_deafened"],
  }),
  voiceMemberDisconnect: route("POST", "/servers/{serverId}/voice-members/{userId}/disconnect"),
  livekitPolicy: route("GET", "/livekit/policy", { query: ["server_id", "channel_id"] }),
  livekitTelemetry: route("POST", "/livekit/telemetry", {
    body: [
      "server_id", "channel_id", "source", "role", "connection_quality", "stream_state", "published_max_quality",
      "preferred_quality", "viewport_visible", "participant_count", "is_speaking", "packet_loss_pct", "jitter_ms", "rtt_ms",
    ],
  }),
};

// Realtime topics ("{name}" is a segment without ":"), each with the event
// types the service sends on it; ANY_EVENT marks a topic whose listeners
// act on every event.
export const ANY_EVENT = "*";
export const TOPICS = {
  dmUser: { pattern: "dm-user:{userId}", events: ["dmThreadCreated", "dmThreadUpdated", "dmMessageCreated", "dmMessageUpdated", "dmMessageDeleted"] },
  dmUserCalls: { pattern: "dm-user:{userId}:calls", events: ["dmCallStarted", "dmCallEnded"] },
  notifications: { pattern: "notifications:{userId}", events: ["notificationCreated", "notificationRead"] },
  channelsUnread: { pattern: "channels-unread:{userId}", events: ["channelUnread"] },
  serverStructure: { pattern: "server:{serverId}:structure", events: [ANY_EVENT] },
  serverStreamRoom: { pattern: "server:{serverId}:stream-room", events: ["streamRoomUpdated", "streamRoomError"] },
  serverVoicePresence: { pattern: "server:{serverId}:voice-presence", events: ["voicePresenceUpdated"] },
  // A text channel's own id.
  channelMessages: { pattern: "{channelId}", events: ["channelMessageCreated", "channelMessageUpdated", "channelMessageDeleted"] },
};

export const EVENTS = {
  dmThreadCreated: "dm.thread.created",
  dmThreadUpdated: "dm.thread.updated",
  dmMessageCreated: "dm.message.created",
  dmMessageUpdated: "dm.message.updated",
  dmMessageDeleted: "dm.message.deleted",
  dmCallStarted: "dm.call.started",
  dmCallEnded: "dm.call.ended",
  notificationCreated: "notification.created",
  notificationRead: "notification.read",
  channelUnread: "channel.unread",
  // The service's choice for a change of a server's structure (its
  // listeners re-read on any event).
  serverStructureChanged: "server.structure.changed",
  streamRoomUpdated: "stream.room.updated",
  streamRoomError: "stream.room.error",
  voicePresenceUpdated: "voice.presence.updated",
  channelMessageCreated: "message.created",
  channelMessageUpdated: "message.updated",
  channelMessageDeleted: "message.deleted",
};

// The socket's frames: these ops in, "event" frames out.
export const CLIENT_OPS = ["subscribe", "unsubscribe"];
export const SERVER_FRAME = ["op", "channel_id", "type", "data"];
export const REALTIME_TOKEN_PARAM = "access_token";

const escape = (text) => text.replace(/[.*+?^$()|[\]\\]/g, "\\$&");
const toPattern = (template, segment) => new RegExp(`^${escape(template).replace(/\\?\{([A-Za-z]+)\\?\}/g, `(?<$1>${segment})`)}$`);

// Routes with fewer parameters first, so "/users/me" wins over "/users/{userId}".
const compiled = Object.entries(ROUTES)
  .map(([name, { method, path }]) => ({ name, method, params: (path.match(/\{/g) ?? []).length, pattern: toPattern(path, "[^/]+") }))
  .sort((a, b) => a.params - b.params);

// The route of a request and its decoded path parameters, or null.
export function matchRoute(method, path) {
  for (const entry of compiled) {
    if (entry.method !== method) continue;
    const match = entry.pattern.exec(path);
    if (!match) continue;
    try {
      const params = Object.fromEntries(Object.entries(match.groups ?? {}).map(([k, v]) => [k, decodeURIComponent(v)]));
      return { name: entry.name, params };
    } catch {
      return null;
    }
  }
  return null;
}

export const topicName = (name, params) => TOPICS[name].pattern.replace(/\{([A-Za-z]+)\}/g, (_, key) => String(params[key]));

// Topics with a fixed prefix before the bare channel id, so "dm-user:1" is
// never read as a channel's id.
const topicPatterns = Object.entries(TOPICS)
  .map(([name, topic]) => ({ name, pattern: toPattern(topic.pattern, "[^:]+"), events: topic.events }))
  .sort((a, b) => (a.name === "channelMessages") - (b.name === "channelMessages"));

// The topic a channel name belongs to, or null.
export function topicOf(channel) {
  return topicPatterns.find((t) => t.pattern.test(String(channel)))?.name ?? null;
}

// Whether the service sends this event type on this channel.
export function serviceSends(channel, type) {
  const name = topicOf(channel);
  if (!name) return false;
  const events = TOPICS[name].events;
  return events.includes(ANY_EVENT) ? typeof type === "string" && type !== "" : events.some((event) => EVENTS[event] === type);
}
