import { errorRawMessage } from "../../service/api/errors";
import { reportServerUnavailable, type UnavailableDeps } from "../../service/serverUnavailable";
import { accessBody, canSaveAccess, parseAccessSettings, type AccessSettings } from "./access";
import { isOwner, isServerIdShaped, mayConfirmDeletion, mayOpenWindow, unavailableReason, windowBaseMask } from "./serverWindow";
import type { RouteCaller } from "../../service/api/client";
import { idText } from "../../lib/decode";

// Opening the server settings window, deleting the server and saving the
// access section.

export interface DetailsSource {
  getServerDetails(serverId: string, options: { preferSettingsSummary: boolean }): Promise<unknown>;
  getServerPermissions(serverId: string): Promise<unknown>;
}

export interface WindowServer {
  id: string;
  name: string;
  tag: string;
  description: string;
  logoUrl: string;
  ownerId: string;
}

export type WindowLoad =
  | { kind: "invalid" }
  | { kind: "failed"; message: string }
  | { kind: "denied"; server: WindowServer }
  | { kind: "ready"; server: WindowServer; mask: bigint; owner: boolean };

function parseWindowServer(value: unknown, id: string): WindowServer {
  const r = value && typeof value === "object" ? (value as Record<string, unknown>) : {};
  return { id: idText(r.id) || id, name: idText(r.name), tag: idText(r.tag), description: idText(r.description), logoUrl: idText(r.logo_url), ownerId: idText(r.owner_id) };
}

export async function loadSettingsWindow(
  source: DetailsSource,
  serverId: string | undefined,
  user: { id?: unknown; user_id?: unknown } | null,
  unavailable: UnavailableDeps,
): Promise<WindowLoad> {
  if (!isServerIdShaped(serverId)) return { kind: "invalid" };
  let server: WindowServer;
  try {
    server = parseWindowServer(await source.getServerDetails(serverId, { preferSettingsSummary: true }), serverId);
  } catch (error) {
    const raw = errorRawMessage(error);
    const reason = unavailableReason(raw);
    if (reason) reportServerUnavailable({ serverId, reason, source: "hub-settings-fetch", message: raw }, unavailable);
    return { kind: "failed", message: error instanceof Error && error.message ? error.message : "Не удалось загрузить сервер" };
  }
  let mask = 0n;
  try {
    mask = windowBaseMask(await source.getServerPermissions(serverId));
  } catch {
    mask = 0n;
  }
  const owner = isOwner(server.ownerId, user);
  return mayOpenWindow(owner, mask) ? { kind: "ready", server, mask, owner } : { kind: "denied", server };
}

export async function deleteServer(
  caller: RouteCaller,
  serverId: string,
  owner: boolean,
  typed: string,
  unavailable: UnavailableDeps,
): Promise<{ ok: true } | { ok: false; error: string | null }> {
  if (!mayConfirmDeletion(owner, typed)) return { ok: false, error: null };
  try {
    await caller("serverDelete", { params: { serverId } });
  } catch (error) {
    return { ok: false, error: error instanceof Error && error.message ? error.message : "Не удалось удалить сервер" };
  }
  reportServerUnavailable({ serverId, reason: "deleted", source: "hub-settings-delete", message: "server deleted by owner" }, unavailable);
  return { ok: true };
}

export async function saveAccess(
  caller: RouteCaller,
  serverId: string,
  settings: AccessSettings,
): Promise<{ ok: true; settings: AccessSettings; inviteUrl: string | null; message: string } | { ok: false; error: string | null }> {
  if (!canSaveAccess(settings, false)) return { ok: false, error: null };
  try {
    await caller("serverAccessSettingsSave", { params: { serverId }, body: accessBody(settings) });
  } catch (error) {
    return { ok: false, error: error instanceof Error && error.message ? error.message : "Не удалось сохранить" };
  }
  // The settings are stored once the PUT succeeds; a failed reload or invite
  // lookup only leaves the form showing what was sent.
  let reloaded = settings;
  try {
    reloaded = parseAccessSettings(await caller("serverAccessSettings", { params: { serverId } }));
  } catch {
    reloaded = settings;
  }
  let inviteUrl: string | null = null;
  try {
    const invite = await caller("serverAccessInvite", { params: { serverId } });
    const url = invite && typeof invite === "object" ? (invite as Record<string, unknown>).invite_url : null;
    inviteUrl = typeof url === "string" ? url : null;
  } catch {
    inviteUrl = null;
  }
  return { ok: true, settings: reloaded, inviteUrl, message: "Настройки доступности сохранены." };
}

export interface JoinApplication {
  id: string;
  userNickname: string;
  createdAt: string;
  answers: Array<{ prompt: string; answer: string }>;
}

export function parseJoinApplications(value: unknown): JoinApplication[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((x): x is Record<string, unknown> => !!x && typeof x === "object" && idText((x as Record<string, unknown>).id) !== "")
    .map((r) => ({
      id: idText(r.id),
      userNickname: idText(r.user_nickname),
      createdAt: idText(r.created_at),
      answers: (Array.isArray(r.answers) ? r.answers : []).map((a) => {
        const x = a && typeof a === "object" ? (a as Record<string, unknown>) : {};
        return { prompt: idText(x.prompt), answer: idText(x.option_label).trim() || idText(x.text).trim() || "Без ответа" };
      }),
    }));
}

// Failures of the queue load are ignored: the list stays as it was.
export async function loadApplications(caller: RouteCaller, serverId: string, previous: JoinApplication[]): Promise<JoinApplication[]> {
  try {
    return parseJoinApplications(await caller("serverJoinApplications", { params: { serverId }, query: { status: "pending" } }));
  } catch {
    return previous;
  }
}

export async function decideApplication(
  caller: RouteCaller,
  serverId: string,
  applicationId: string,
  decision: "approve" | "reject",
): Promise<{ ok: true } | { ok: false; error: string }> {
  try {
    await caller("serverJoinApplicationDecide", { params: { serverId, applicationId, decision }, body: {} });
    return { ok: true };
  } catch (error) {
    return { ok: false, error: error instanceof Error && error.message ? error.message : "Не удалось обработать заявку" };
  }
}
