// What the page relies on from the online service: the REST conventions, the
// routes this code calls, the error answer, and the realtime topics, event
// types and frames. Routes, topics and event types live in contract.json and
// one contract.<feature>.json per feature; the contract test holds them
// against the service's own table (tools/fake-service/table.mjs), which the
// stand-in the end-to-end tests run serves from. The feature api.ts files
// reach the service only through the names below.
import admin from "./contract.admin.json";
import core from "./contract.json";
import billing from "./contract.billing.json";
import community from "./contract.community.json";
import voice from "./contract.voice.json";
import voiceRooms from "./contract.voiceRooms.json";

// Each feature's part of the contract; a name belongs to one part only.
export const CONTRACT_PARTS = {
  core,
  billing,
  admin,
  community,
  voice,
  voiceRooms,
} as const;
type Part = (typeof CONTRACT_PARTS)[keyof typeof CONTRACT_PARTS];
type Section = "routes" | "topics" | "events";
type NamesOf<P, S extends Section> = P extends { [K in S]: infer R } ? keyof R & string : never;
function merged<S extends Section>(section: S): Record<string, unknown> {
  const parts = Object.values(CONTRACT_PARTS) as Array<Partial<Record<Section, Record<string, unknown>>>>;
  return Object.assign({}, ...parts.map((part) => part[section] ?? {}));
}

// Request headers of every REST call.
export const HEADER_AUTHORIZATION = "Authorization";
export const HEADER_DEVICE_ID = "X-Device-Id";
export const HEADER_CAPTCHA_TOKEN = "X-Captcha-Token";
export const HEADER_CAPTCHA_MODE = "X-Captcha-Mode";
export const HEADER_CONTENT_TYPE = "Content-Type";
export const JSON_CONTENT_TYPE = "application/json";

// REST routes by name: method and path relative to the API base; "{name}"
// segments are filled in by routePath.
export type RouteName = NamesOf<Part, "routes">;
export type HttpMethod = "GET" | "POST" | "PATCH" | "PUT" | "DELETE";
export type Route = { method: HttpMethod; path: string };
export const ROUTES = merged("routes") as Record<RouteName, Route>;

// The paths of the two calls that build their own requests: the token
// refresh and the status sent while the page unloads.
export const ENDPOINTS = {
  authRefresh: ROUTES.authRefresh.path,
  usersMeStatus: ROUTES.usersMeStatus.path,
} as const;

// Paths under this prefix carry their own credentials: a 401 there is never
// answered by a token refresh.
export const AUTH_PATH_PREFIX = "/auth/";

// A failed call: a status outside 200-299 with this JSON body.
export type ServiceErrorBody = {
  error: {
    code?: string;
    message?: string;
    action?: string;
    captcha_mode?: string;
    retry_after_seconds?: number;
    risk_score?: number;
    block_reason?: string;
  };
};

// Codes of the service's anti-abuse answers.
export const ANTI_ABUSE_CODES = [
  "captcha_required",
  "captcha_failed",
  "account_action_restricted",
  "too_many_attempts",
  "temporarily_blocked",
] as const;
export type AntiAbuseCode = (typeof ANTI_ABUSE_CODES)[number];

// The message of a 403 for an account the platform has blocked.
export const ACCOUNT_BLOCKED_TEXT = "account blocked by platform administration";

export type RefreshRequest = { refresh_token: string };
export type RefreshAnswer = {
  access_token?: string;
  accessToken?: string;
  refresh_token?: string;
  refreshToken?: string;
};

export type LoginAnswer = RefreshAnswer & {
  requires_two_factor?: boolean;
  requires_email_verification?: boolean;
  verification_email?: string;
};

// Answers that start an e-mail check or a password reset; the code itself
// travels by mail, "dev_code" only from development services.
export type VerificationAnswer = { email?: string; dev_code?: string; [field: string]: unknown };
export type RegisterAnswer = { email_verification?: VerificationAnswer; [field: string]: unknown };

export type UserStatus = "online" | "idle" | "dnd" | "offline";

// The signed-in user as "/users/me" returns it; the page reads "id" and
// "status", the other fields belong to the service.
export type ServiceUser = { id: string; status?: string; [field: string]: unknown };

// Realtime: one WebSocket per page under the WebSocket base, the access token
// as the query parameter below.
export const REALTIME_TOKEN_PARAM = "access_token";
export type RealtimeClientFrame = { op: "subscribe" | "unsubscribe"; channel_id: string };
export type RealtimeServerFrame<Data = unknown> = { op: "event"; channel_id: string; type: string; data: Data };

// Topics by name, each with the event types it carries.
export type TopicName = NamesOf<Part, "topics">;
export type EventName = NamesOf<Part, "events">;
export const EVENTS = merged("events") as Record<EventName, string>;
export const TOPICS = merged("topics") as Record<TopicName, { pattern: string; events: EventName[] }>;
