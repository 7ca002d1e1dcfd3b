// The page's contract against the service's own table, which the stand-in
// the end-to-end runs use serves from: every route, topic and event type the
// page declares is one the service has, every call the page's feature
// modules make reaches a route of both with the fields the service takes,
// and the stand-in sends only events its table names.
import { readdirSync } from "node:fs";
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";

import { afterEach, describe, expect, it, vi } from "vitest";

// @ts-expect-error the stand-in is plain JavaScript
import { ServiceState } from "../../../tools/fake-service/records.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { findRoute, routes as standInRoutes } from "../../../tools/fake-service/routes/index.mjs";
// @ts-expect-error the stand-in is plain JavaScript
import { sendChannelUnread, sendStreamRoomError, sendStreamRoomUpdated } from "../../../tools/fake-service/routes/community.mjs";
import * as authApi from "../features/auth/api";
import * as dmApi from "../features/dm/api";
import { billingCaller } from "../features/billing/api";
import { loadDonationHistory, loadMySubscriptions, loadServerSubscription, repeatDonation, submitDonation, submitPlanOrder } from "../features/billing/flows";
import type { LaunchDeps } from "../features/billing/payment";
import { PendingPaymentWatcher } from "../features/billing/payment";
import { loadResultOrder } from "../features/billing/result";
import * as chatApi from "../features/chat/api";
import * as inviteApi from "./messages/invites";
import * as layoutApi from "../app/layout/api";
import * as membersApi from "../features/members/api";
import * as serverEdits from "../features/servers/api";
import * as serverReads from "./community/servers";
import * as streamsApi from "../features/streams/api";
import { settingsCaller } from "../features/settings/api";
import { changeAvatar, confirmEmail, resendEmailCode, savePrivacy, saveProfile, sendFeedback } from "../features/settings/flows";
import { changePassword, SessionsStore, TwoFactorStore } from "../features/settings/security";
import { adminCaller, formWith } from "../features/serverAdmin/api";
import { assignRoles, banMember, createInvite, deactivateInvite, joinByInvite, kickMember, saveRole, unbanMember } from "../features/serverAdmin/flows";
import { decideApplication, deleteServer, loadApplications, saveAccess } from "../features/serverAdmin/windowFlows";
import { discoveryCaller } from "../features/discovery/api";
import { loadCatalogue, loadPublicDonations, setFeatured } from "../features/discovery/discovery";
import { platformAdminCaller } from "../features/platformAdmin/api";
import { voiceCall } from "../features/voice/api";
import { checkCallPrivacy, declineIncoming, type CallDeps } from "../features/voice/connection/calls";
import { VoiceConnection } from "../features/voice/connection/voiceConnection";
import { VoiceModeration } from "../features/voice/presence/moderation";
import { typedEntry } from "../features/voice/presence/presenceList";
import { VoiceRealtimeStore } from "../features/voice/presence/realtimeStore";
import { PresenceHub } from "../features/voice/presence/usePresence";
import { OwnPresenceReporter } from "../features/voice/room/ownPresence";
import { PolicyPoller } from "../features/voice/roomView/quality";
import { TelemetryLoop } from "../features/voice/roomView/telemetry";
import * as voiceDevicesApi from "../features/voice/devices/api";
import { resetApiClientState, type RouteCaller } from "./api/client";
import { donationBody, planOrderBody, PLANS, repeatDonationBody } from "../features/billing/billing";
import { blockServerBody, blockUser, blockUserBody, loadPanel, moderateMessage, moderateMessageBody, releaseServer, restrictServer, search, unblockUser } from "../features/platformAdmin/platformAdmin";
import { accessBody, parseAccessSettings } from "../features/serverAdmin/access";
import { inviteCreateBody, parseInvitePreview, serverLandingRoute } from "../features/serverAdmin/invites";
import { banBody, parseAdminMembers } from "../features/serverAdmin/members";
import { roleBody, type AdminRole } from "../features/serverAdmin/roles";
import { channelEditBody, initialEditForm } from "../features/servers/channelEdit";
import { channel } from "./community/testFixtures";
import { DEFAULT_PRIVACY_EXTRAS, privacyPatch, profileFormOf, profilePatch } from "../features/settings/profile";
import { emptyFeedbackForm, feedbackBody, loadStaffFlag } from "../features/settings/settingsWindow";
// @ts-expect-error the stand-in is plain JavaScript
import * as service from "../../../tools/fake-service/table.mjs";
import { CONTRACT_PARTS, EVENTS, REALTIME_TOKEN_PARAM, ROUTES, TOPICS, type RouteName } from "./contract";
import { topicName } from "./routes";

type Call = { method: string; path: string; fields?: string[]; form?: string[] };

// The field names of a request body: a JSON object's keys, or the parts of a
// multipart form.
function bodyFields(body: RequestInit["body"]): Pick<Call, "fields" | "form"> {
  if (body instanceof FormData) return { form: [...new Set([...body.keys()])] };
  if (typeof body !== "string") return {};
  const parsed: unknown = JSON.parse(body);
  return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? { fields: Object.keys(parsed) } : {};
}

// Runs fn with a fetch that records each request's method, API path and body fields.
async function callsOf(fn: () => Promise<unknown>): Promise<Call[]> {
  const calls: Call[] = [];
  vi.stubGlobal("fetch", async (input: string, init: RequestInit = {}) => {
    const url = new URL(input);
    calls.push({ method: init.method ?? "GET", path: url.pathname.replace(/^\/api/, "") + url.search, ...bodyFields(init.body) });
    return new Response(JSON.stringify({ items: [], status: "request_sent" }), {
      status: 200,
      headers: { "Content-Type": "application/json" },
    });
  });
  await fn();
  return calls;
}

afterEach(() => {
  vi.unstubAllGlobals();
  resetApiClientState();
});

// A module that takes a caller, driven with the page's caller through the
// requests it makes; a use ends once every call it made has answered, and
// fails with a call that could not go out (a route parameter the module
// left out), even where the module itself swallows the error.
const driven = (page: RouteCaller) => (drive: (call: RouteCaller) => unknown): (() => Promise<unknown>) => {
  return async () => {
    const made: Promise<unknown>[] = [];
    await drive((name, request) => {
      const answer = new Promise<unknown>((resolve) => resolve(page(name, request)));
      made.push(answer);
      return answer;
    });
    await Promise.all(made);
  };
};
const voiceUse = driven(voiceCall);

type Drive = (call: RouteCaller) => unknown;

// The settings window's forms and stores driven through the settings caller,
// and the calls its screens make themselves.
function settingsUses(): Array<() => Promise<unknown>> {
  const reload = async () => undefined;
  const user = { nickname: "ann", email: "a@x.ru", privacy_message_scope: "friends", privacy_call_scope: "none" };
  const png = new File([new Uint8Array([1])], "a.png", { type: "image/png" });
  const canvas = { decode: async () => ({ width: 1, height: 1 }), draw: async () => null };
  const storage = { getItem: () => null, setItem: () => {} };
  const feedback = { ...emptyFeedbackForm("a@x.ru"), message: "idea", consent: true };
  const context = { page: "/hub/42", clientVersion: "1.0.3", deviceKind: "web", userAgent: "UA" };
  const flows: Drive[] = [
    (call) => saveProfile(call, reload, profileFormOf(user), user),
    (call) => savePrivacy(call, reload, storage, user, { message: "all", call: "all" }, DEFAULT_PRIVACY_EXTRAS),
    (call) => changeAvatar(call, reload, png, canvas),
    (call) => sendFeedback(call, feedback, context, { token: "t", forcedShown: false }, async () => "t"),
    (call) => confirmEmail(call, reload, "123456"),
    (call) => resendEmailCode(call),
    (call) => changePassword(call, { current: "a", next: "b", repeat: "b" }),
    (call) => loadStaffFlag(call, "u1"),
    async (call) => {
      const sessions = new SessionsStore(call);
      await sessions.end("s 1");
      await sessions.endOthers();
    },
    async (call) => {
      const twoFactor = new TwoFactorStore(call, reload);
      await twoFactor.startSetup();
      await twoFactor.enable();
      await twoFactor.regenerate("p", "c");
      await twoFactor.disable("p", "c");
    },
  ];
  const screens = [() => settingsCaller("feedbackAdminInbox", { query: { limit: 50 } }), () => settingsCaller("health")];
  return [...screens, ...flows.map(driven(settingsCaller))];
}

// The payment flows driven through the payment caller.
function billingUses(): Array<() => Promise<unknown>> {
  const offer = { offerDocumentUrl: "https://x/offer", deviceKind: "web" };
  const launch = { storage: { getItem: () => null, setItem: () => {} }, log: () => {}, navigate: () => {}, openExternal: () => {}, openWindow: () => {}, replaceLocation: () => {} } as unknown as LaunchDeps;
  const flows: Drive[] = [
    (call) => submitDonation(call, { amount: "100", message: "", offerAccepted: true }, offer, launch),
    (call) => repeatDonation(call, { orderId: "o 1", amountMinor: 10000, currency: "RUB", status: "expired", createdAt: "", paidAt: "", message: "" }, offer, launch),
    (call) => submitPlanOrder(call, PLANS[1], "s 1", true, offer, launch),
    (call) => loadDonationHistory(call),
    (call) => loadMySubscriptions(call),
    (call) => loadServerSubscription(call, "s 1"),
    (call) => loadResultOrder(call, "o 1"),
    async (call) => {
      const watcher = new PendingPaymentWatcher("o 1", { caller: call, log: () => {}, navigate: () => {}, timers: { setTimeout: () => 0, clearTimeout: () => {} } });
      await watcher.checkNow("manual");
      watcher.stop();
    },
  ];
  return flows.map(driven(billingCaller));
}

function voiceUses(): Array<() => Promise<unknown>> {
  const page = { protocol: "http:", host: "127.0.0.1" };
  const idle = { setTimeout: () => 0, clearTimeout: () => {}, setInterval: () => 0, clearInterval: () => {} };
  const always = { connected: () => true, visible: () => true, hasVideo: () => true };
  const room = { serverId: "s 1", channelId: "c/1" };
  const row = { source: "camera", role: "publisher", connection_quality: "good", stream_state: "active", viewport_visible: true, participant_count: 2, is_speaking: false } as const;
  return [
    voiceUse((call) => new VoiceConnection({ call, page }).joinVoice("s1", "c1")),
    voiceUse(async (call) => {
      const connection = new VoiceConnection({ call, page });
      await connection.joinDmCall("t1");
      connection.leaveVoice();
    }),
    voiceUse((call) => checkCallPrivacy(call, "u1")),
    voiceUse((call) => declineIncoming({ call, clearIncoming: () => {} } as unknown as CallDeps, { threadId: "t1", peer: { id: "u1", nickname: "U" } })),
    voiceUse((call) => new OwnPresenceReporter(call, idle).report({ serverId: "s1", channelId: "c1", selfMuted: true, selfDeafened: false })),
    voiceUse(async (call) => {
      let list = [typedEntry({ user_id: "u1", channel_id: "c1", server_id: "s1" }, "t")!];
      const moderation = new VoiceModeration({ call, serverId: "s1", selfId: "me", mask: (1n << 12n) | (1n << 14n), getList: () => list, setList: (next) => (list = next), announce: () => {} });
      await moderation.toggle("mute", "u1");
      await moderation.disconnect("u1");
    }),
    voiceUse((call) => new PolicyPoller(call, room, always, () => {}, idle).poll()),
    voiceUse((call) => new TelemetryLoop(call, room, always, async () => [row], () => 0, idle).round()),
  ];
}

// The sidebar's presence hub calls through the page's voice caller itself:
// the server's presence, members and the user's rights.
async function presenceHubUse(): Promise<void> {
  const hub = new PresenceHub(new VoiceConnection({ call: voiceCall }), new VoiceRealtimeStore(() => 0));
  const release = hub.acquire("s1");
  release();
  hub.feed.stop();
}

// Every community call: servers, channels, categories, unread counts, the
// channel page, members, chat and stream rooms.
function communityUses(file: File): Array<() => Promise<unknown>> {
  const s = { ...serverReads, ...serverEdits };
  const ids = { serverId: "s1", channelId: "c1" };
  return [
    s.listServers,
    () => s.getServer("s1"),
    () => s.getSettingsSummary("s1"),
    () => s.getPermissionsMe("s1"),
    () => s.listRoles("s1"),
    () => s.listMembers("s1"),
    () => s.createServer({ name: "n", tag: "tt" }, { captchaToken: "t", captchaMode: "invisible" }),
    () => s.createChannel("s1", { type: "text", name: "n", category_id: null }),
    () => s.editChannel("s1", "c1", {}),
    () => s.deleteChannel("s1", "c1"),
    () => s.reorderChannels("s1", []),
    () => s.createCategory("s1", "n"),
    () => s.renameCategory("s1", "k1", "n"),
    () => s.deleteCategory("s1", "k1"),
    () => s.reorderCategories("s1", []),
    () => s.unreadCaller.loadUnreadCounts(),
    () => s.unreadCaller.markChannelRead("c1"),
    ...Object.values(layoutApi).map((fn) => () => fn("s1")),
    () => membersApi.listServerMembers("s1"),
    () => membersApi.profileCard("s1", "u1"),
    () => chatApi.channelPage("c1", "m1"),
    () => chatApi.sendChannelMessage("c1", "hi", null, []).catch(() => undefined),
    () => chatApi.sendChannelMessage("c1", "hi", "m1", [file]).catch(() => undefined),
    () => chatApi.editChannelMessage("c1", "m1", "x").catch(() => undefined),
    () => chatApi.deleteChannelMessage("c1", "m1"),
    () => chatApi.toggleReaction("c1", "m1", "👍", "POST").catch(() => undefined),
    () => chatApi.toggleReaction("c1", "m1", "👍", "DELETE").catch(() => undefined),
    () => inviteApi.serverInvitePreview("code"),
    () => inviteApi.friendInvitePreview("ann-u1"),
    () => inviteApi.acceptFriendInvite("ann-u1"),
    () => streamsApi.roomState(ids),
    () => streamsApi.viewerToken(ids),
    () => streamsApi.prepareLaunch(ids, "720p30", false),
    () => streamsApi.stopBroadcast(ids),
  ];
}

// Every service call of the administration features (server settings, invite
// page, catalogue, administration panel): the flows driven through the caller
// each use hands them, and the calls the screens make themselves.
function adminUses(file: File): Array<() => Promise<unknown>> {
  const c = adminCaller;
  const s = "11111111-2222-3333-4444-555555555555";
  const params = { serverId: s };
  const [member] = parseAdminMembers([{ user_id: "u1", nickname: "anna" }]);
  const role: AdminRole = { id: "r1", name: "Mods", position: 1, permissions: 0n, color: "", createdAt: "", displaySeparately: false };
  const roleForm = { name: "Mods", color: "#60a5fa", permissions: 0n, displaySeparately: false };
  const unavailable = { session: { getItem: () => null, removeItem: () => {} }, events: new EventTarget(), log: () => {} };
  const join = (access: Record<string, unknown>): Drive => (call) =>
    joinByInvite(call, { code: "c1", preview: parseInvitePreview({ invite: {}, server: {}, access }), rulesAccepted: true, chosen: {}, typed: {}, now: 0 }, { token: "t", forcedShown: false }, async () => "t");
  const settings: Drive[] = [
    (call) => createInvite(call, s, "", "0", 0),
    (call) => deactivateInvite(call, s, "c1"),
    (call) => kickMember(call, s, member, "anna"),
    (call) => banMember(call, s, member, "0", "", 0),
    (call) => unbanMember(call, s, member, "anna"),
    (call) => assignRoles(call, s, member, [], ["r1"]),
    (call) => saveRole(call, s, roleForm, null),
    (call) => saveRole(call, s, roleForm, role),
    join({}),
    join({ mode: "application" }),
    (call) => serverLandingRoute({ server_id: s }, { call }),
    (call) => deleteServer(call, s, true, "удалить", unavailable),
    (call) => saveAccess(call, s, parseAccessSettings({ access_mode: "invite_only" })),
    (call) => loadApplications(call, s, []),
    (call) => decideApplication(call, s, "a1", "reject"),
  ];
  const catalogue: Drive[] = [
    (call) => loadCatalogue(call),
    (call) => loadPublicDonations(call),
    (call) => setFeatured(call, s, true),
    (call) => setFeatured(call, s, false),
  ];
  const panel: Drive[] = [
    (call) => loadPanel(call, { searches: { users: "x", messages: "m" } }),
    (call) => search(call, "servers", "", []),
    (call) => blockUser(call, { id: "u1", nickname: "anna" }, "spam", null),
    (call) => unblockUser(call, "u1"),
    (call) => restrictServer(call, { id: s, name: "S" }, "spam", null),
    (call) => releaseServer(call, s),
    (call) => moderateMessage(call, { channel_id: "c1", message_id: "m1" }, "spam", null),
  ];
  // The screens' own calls.
  const screens = [
    () => c("serversList"),
    () => c("serverAccessSettings", { params }),
    () => c("serverAccessInvite", { params }),
    () => c("serverMembers", { params }),
    () => c("serverBans", { params }),
    () => c("serverRoles", { params }),
    () => c("serverInvites", { params }),
    () => c("invitePreview", { params: { code: "c1" } }),
    () => c("serverSettingsSummary", { params: { serverId: "s1" } }),
    () => c("serverPermissionsMe", { params: { serverId: "s1" } }),
    () => c("serverUpdate", { params, body: {} }),
    () => c("serverUnban", { params: { serverId: s, userId: "u1" } }),
    () => c("serverRoleDelete", { params: { serverId: s, roleId: "r1" } }),
    () => c("serverLogoUpload", { params, body: formWith("file", file, "logo.png") }),
  ];
  return [...screens, ...settings.map(driven(c)), ...catalogue.map(driven(discoveryCaller)), ...panel.map(driven(platformAdminCaller))];
}

type ServiceRoute = { method: string; path: string; body?: string[]; form?: string[] };
const SERVICE_ROUTES = service.ROUTES as Record<string, ServiceRoute>;
const SERVICE_TOPICS = service.TOPICS as Record<string, { pattern: string; events: string[] }>;
const SERVICE_EVENTS = service.EVENTS as Record<string, string>;

// A route or topic with its parameter names left out: "PATCH /servers/{}".
const shape = (template: string) => template.replace(/\{[A-Za-z]+\}/g, "{}");
const routeKey = (route: { method: string; path: string }) => `${route.method} ${shape(route.path)}`;
const serviceRouteKeys = new Map(Object.values(SERVICE_ROUTES).map((route) => [routeKey(route), route]));
const pageRouteKeys = new Set(Object.values(ROUTES).map(routeKey));

// The page's routes, topics and event types that the service lacks.
function pageOutsideService(routes: Record<string, { method: string; path: string }>, topics: typeof TOPICS, events: typeof EVENTS) {
  const serviceTopics = new Map(Object.values(SERVICE_TOPICS).map((topic) => [shape(topic.pattern), topic.events.map((e) => (e === service.ANY_EVENT ? e : SERVICE_EVENTS[e]))]));
  return [
    ...Object.entries(routes)
      .filter(([, route]) => !serviceRouteKeys.has(routeKey(route)))
      .map(([name, route]) => `route ${name}: ${route.method} ${route.path}`),
    ...Object.entries(topics).flatMap(([name, topic]) => {
      const carried = serviceTopics.get(shape(topic.pattern));
      if (!carried) return [`topic ${name}: ${topic.pattern}`];
      return topic.events
        .filter((event) => !carried.includes(service.ANY_EVENT) && !carried.includes(events[event]))
        .map((event) => `event ${event} on ${topic.pattern}: ${events[event]}`);
    }),
  ];
}

describe("service contract", () => {
  it("the page merges every contract file beside it, each name from one file", () => {
    const pageParts = Object.keys(CONTRACT_PARTS).map((name) => (name === "core" ? "contract.json" : `contract.${name}.json`));
    const files = readdirSync(dirname(fileURLToPath(import.meta.url))).filter((name) => /^contract(\.[A-Za-z]+)?\.json$/.test(name));
    expect([...pageParts].sort()).toEqual(files.sort());
    const seen = new Map<string, string>();
    for (const [part, body] of Object.entries(CONTRACT_PARTS) as Array<[string, Record<string, Record<string, unknown>>]>) {
      for (const section of ["routes", "topics", "events"]) {
        for (const key of Object.keys(body[section] ?? {})) {
          const id = `${section}.${key}`;
          expect(seen.get(id), `${id} in ${part}`).toBeUndefined();
          seen.set(id, part);
        }
      }
    }
  });

  it("every route, topic and event type of the page's contract is one the service has", () => {
    expect(pageOutsideService(ROUTES, TOPICS, EVENTS)).toEqual([]);
    expect(REALTIME_TOKEN_PARAM).toBe(service.REALTIME_TOKEN_PARAM);
    // The comparison itself: a renamed path, a changed method, a topic or an
    // event type the service does not send are each reported.
    const route = (method: string, path: string) => ({ method, path }) as (typeof ROUTES)[RouteName];
    const topics = { ...TOPICS, serverStreamRoom: { ...TOPICS.serverStreamRoom, events: ["streamRoomUpdated", "dmCallEnded"] } } as typeof TOPICS;
    expect(
      pageOutsideService(
        { status: route("PATCH", "/users/me/state"), read: route("PATCH", "/dm/{threadId}/read"), me: route("GET", "/users/me") },
        { ...topics, calls: { pattern: "dm-user:{userId}:call", events: [] } } as typeof TOPICS,
        EVENTS,
      ),
    ).toEqual([
      "route status: PATCH /users/me/state",
      "route read: PATCH /dm/{threadId}/read",
      `event dmCallEnded on server:{serverId}:stream-room: ${EVENTS.dmCallEnded}`,
      "topic calls: dm-user:{userId}:call",
    ]);
  });

  it("the stand-in serves every route of the service's table by its path", () => {
    expect(Object.keys(standInRoutes).sort()).toEqual(Object.keys(SERVICE_ROUTES).sort());
    const params = { userId: "u 1", threadId: "t1", messageId: "m1", id: "n1", serverId: "s1", roleId: "r1", code: "i1", applicationId: "a1", decision: "approve", channelId: "c1", categoryId: "k1", slug: "ann-u1", fileId: "f1", fileName: "a1" };
    for (const [name, route] of Object.entries(SERVICE_ROUTES)) {
      const path = route.path.replace(/\{([A-Za-z]+)\}/g, (_, key: keyof typeof params) => encodeURIComponent(params[key]));
      expect(findRoute(route.method, path)?.name, `${route.method} ${path}`).toBe(name);
    }
  });

  it("every call of the feature modules is a route of the page's contract and of the service, with fields the service takes", async () => {
    const file = new File(["x"], "x.txt");
    const uses: Array<() => Promise<unknown>> = [
      () => authApi.confirmEmailVerification("a", "123456"),
      () => authApi.requestEmailVerification("a"),
      () => authApi.requestPasswordReset("a@b", {}),
      () => authApi.confirmPasswordReset("a@b", "1", "p", "p"),
      ...Object.values(dmApi).map((fn) => () => (fn as (...a: unknown[]) => Promise<unknown>)("u1", "m1", "text")),
      () => dmApi.sendMessage("t1", { content: "c", files: [file] }),
      () => dmApi.listMessages("t1", "m9"),
      ...settingsUses(),
      ...billingUses(),
      ...adminUses(file),
      ...voiceUses(),
      presenceHubUse,
      () => voiceDevicesApi.getIceConfig(),
      ...communityUses(file),
    ];
    const calls = (await Promise.all(uses.map(callsOf))).flat();
    expect(calls.length).toBeGreaterThanOrEqual(uses.length);
    const faults = calls.flatMap((call) => {
      const found = findRoute(call.method, call.path.split("?")[0]);
      const route = found && SERVICE_ROUTES[found.name];
      if (!route) return [`not a service route: ${call.method} ${call.path}`];
      if (!pageRouteKeys.has(routeKey(route))) return [`not in the page's contract: ${call.method} ${route.path}`];
      const extra = (taken: string[] | undefined, sent: string[] | undefined) => (taken && sent ? sent.filter((f) => !taken.includes(f)) : []);
      return [...extra(route.body, call.fields), ...extra(route.form, call.form)].map((field) => `${call.method} ${route.path} sends ${field}`);
    });
    expect(faults).toEqual([]);
    // A query route carries its parameters encoded.
    expect(calls).toContainEqual({ method: "GET", path: "/livekit/policy?server_id=s%201&channel_id=c%2F1" });
  });
  it("the bodies the page's forms build carry only fields the service takes on their route", () => {
    const built = <T,>(outcome: { ok: true; body: T } | { ok: false; error: string } | T | null) =>
      outcome && typeof outcome === "object" && "ok" in outcome ? (outcome.ok ? outcome.body : null) : outcome;
    const user = { id: "u1", nickname: "ann", email: "a@x.ru", privacy_message_scope: "friends", privacy_call_scope: "none" };
    const offer = { offerDocumentUrl: "https://x/offer", deviceKind: "web" };
    const role = { id: "r1", name: "Mods", color: "", position: 1, display_separately_in_members: false };
    const voice = channel("v1", { type: "voice" });
    const cases: Array<[RouteName, unknown]> = [
      ["usersMeUpdate", profilePatch(profileFormOf(user), user)],
      ["usersMeUpdate", privacyPatch(user, "all", "friends")],
      ["feedbackSend", feedbackBody({ ...emptyFeedbackForm("a@x.ru"), message: "idea", consent: true }, { page: "/hub/42/c/7", clientVersion: "1.0.3", deviceKind: "web", userAgent: "UA" })],
      ["billingDonationCreate", donationBody({ amount: "100", message: "thanks", offerAccepted: true }, offer)],
      ["billingDonationCreate", repeatDonationBody({ amountMinor: 10000, message: "thanks" }, offer)],
      ["billingOrderCreate", planOrderBody(PLANS[1], "s1", true, offer)],
      ["serverRoleCreate", roleBody({ name: "Mods", color: "#60a5fa", permissions: 1n, displaySeparately: true })],
      ["serverBan", banBody("60", "spam")],
      ["serverAccessSettingsSave", accessBody(parseAccessSettings({ access_mode: "application", rules_enabled: true, rules_text: "be kind" }))],
      ["serverInviteCreate", inviteCreateBody("2999-01-01T10:00", "5", Date.UTC(2026, 0, 1))],
      ["channelEdit", channelEditBody(voice, initialEditForm(voice, [role]), [role])],
      ["platformAdminUserBlock", blockUserBody("u1", "spam")],
      ["platformAdminServerBlock", blockServerBody("s1", "spam")],
      ["platformAdminModerate", moderateMessageBody({ channel_id: "c1", message_id: "m1" }, "spam")],
    ];
    const faults = cases.flatMap(([name, outcome]) => {
      const body = built(outcome as never) as Record<string, unknown> | null;
      if (!body) return [`${name}: no body built`];
      const route = [...serviceRouteKeys.values()].find((r) => routeKey(r) === routeKey(ROUTES[name]));
      const taken = route?.body ?? [];
      return Object.keys(body)
        .filter((field) => !taken.includes(field))
        .map((field) => `${ROUTES[name].method} ${ROUTES[name].path} sends ${field}`);
    });
    expect(faults).toEqual([]);
  });

  it("the stand-in's own events are the page's event types on their topics", async () => {
    const state = new ServiceState();
    const sent: Array<[string, string]> = [];
    state.deliver = (topic: string, type: string) => sent.push([topic, type]);
    const alice = state.addUser({ id: "alice" });
    const bob = state.addUser({ id: "bob" });
    const auth = (id: string) => ({ authorization: `Bearer ${state.issueAccessToken(id)}` });
    const call = async (user: { id: string }, method: string, path: string, body: unknown = {}) => {
      const route = findRoute(method, path);
      const answer = await route.handler(state, { headers: auth(user.id), body, query: new URLSearchParams(), params: route.params });
      expect(answer.status, `${method} ${path}`).toBeLessThan(300);
      return answer.body;
    };
    const thread = await call(alice, "GET", "/dm/direct/bob");
    const message = await call(alice, "POST", `/dm/${thread.id}/messages`, { content: "hi" });
    await call(alice, "PATCH", `/dm/${thread.id}/messages/${message.id}`, { content: "edited" });
    await call(alice, "DELETE", `/dm/${thread.id}/messages/${message.id}`);
    await call(alice, "POST", `/dm/${thread.id}/call/start`);
    await call(bob, "POST", `/dm/${thread.id}/call/end`);
    await call(alice, "POST", "/friends/bob");
    await call(bob, "POST", "/friends/alice/accept");
    const [note] = state.notifications.filter((n: { userId: string }) => n.userId === "bob");
    await call(bob, "POST", `/notifications/${note.id}/read`);
    const server = await call(alice, "POST", "/servers", { name: "S", tag: "SS" });
    await call(alice, "POST", `/servers/${server.server_id}/channels`, { type: "stream", name: "live", category_id: null });
    state.community.addMember(server.server_id, "bob");
    const sent1 = await call(alice, "POST", `/channels/${server.general_channel_id}/messages`, { content: "hi", reply_to_id: null });
    await call(alice, "PATCH", `/channels/${server.general_channel_id}/messages/${sent1.id}`, { content: "hey" });
    await call(alice, "DELETE", `/channels/${server.general_channel_id}/messages/${sent1.id}`);
    sendChannelUnread(state, "alice", server.general_channel_id);
    sendStreamRoomUpdated(state, server.server_id, server.general_channel_id, true);
    sendStreamRoomError(state, server.server_id, server.general_channel_id, "ingress failed");
    await call(alice, "PATCH", `/servers/${server.server_id}/voice-presence/self`, { channel_id: server.general_channel_id });

    const allowed = new Set(
      Object.entries(TOPICS).flatMap(([name, topic]) =>
        ["alice", "bob"].flatMap((userId) =>
          topic.events.map((event) => `${topicName(name as keyof typeof TOPICS, { userId, serverId: server.server_id, channelId: server.general_channel_id })} ${EVENTS[event]}`),
        ),
      ),
    );
    const outside = sent.map(([topic, type]) => `${topic} ${type}`).filter((entry) => !allowed.has(entry));
    expect(outside).toEqual([]);
    // Every event type of the contract is one the stand-in can send.
    expect(new Set(sent.map(([, type]) => type))).toEqual(
      new Set(Object.values(EVENTS).filter((type) => type !== EVENTS.dmThreadUpdated)),
    );
    // An event the service does not send on a topic is refused rather than sent.
    expect(() => state.publish("dm-user:alice", "dm.thread.renamed", {})).toThrow(/not one the service sends/);
    expect(() => state.publish("notifications:alice", EVENTS.dmCallEnded, {})).toThrow(/not one the service sends/);
  });
});
