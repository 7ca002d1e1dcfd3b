import { antiAbuseMessage, parseAntiAbuseError } from "../../service/api/antiAbuse";
import { captchaErrorText } from "../../service/api/captcha";
import { serverAdminPaths } from "./paths";
import {
  INVITE_EXPIRED_TEXT,
  INVITE_FULL_TEXT,
  RULES_FIRST_TEXT,
  acceptFailureText,
  applicationAnswers,
  applyFailureText,
  inviteCreateBody,
  isInviteExpired,
  isInviteFull,
  parseInvite,
  rulesRequired,
  type Invite,
  type InvitePreview,
} from "./invites";
import { banBody, bannedMember, unbannedMember, type AdminMember } from "./members";
import { roleBody, savedRole, type AdminRole, type RoleForm } from "./roles";

// What the server settings sections and the invite page do with the
// service. Every result is a value carrying the line to show.

export interface AntiAbuse {
  captchaToken?: string;
  captchaMode?: string;
}

export interface AdminCaller {
  get(path: string): Promise<unknown>;
  post(path: string, body?: unknown, antiAbuse?: AntiAbuse): Promise<unknown>;
  put(path: string, body: unknown): Promise<unknown>;
  patch(path: string, body: unknown): Promise<unknown>;
  delete(path: string): Promise<unknown>;
}

export type Done<T = undefined> = { ok: true; value: T; message: string } | { ok: false; error: string };

function failureText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message.trim() ? error.message.trim() : fallback;
}

// Invites section.

export async function createInvite(caller: AdminCaller, serverId: string, expiry: string, maxUses: string, now: number): Promise<Done<Invite | null>> {
  const checked = inviteCreateBody(expiry, maxUses, now);
  if (!checked.ok) return checked;
  try {
    const answer = await caller.post(serverAdminPaths.invites(serverId), checked.body);
    return { ok: true, value: parseInvite(answer), message: "Приглашение создано" };
  } catch (error) {
    return { ok: false, error: failureText(error, "Не удалось создать приглашение") };
  }
}

export async function deactivateInvite(caller: AdminCaller, serverId: string, code: string): Promise<Done> {
  try {
    await caller.delete(serverAdminPaths.invite(serverId, code));
    return { ok: true, value: undefined, message: "Приглашение деактивировано" };
  } catch (error) {
    return { ok: false, error: failureText(error, "Не удалось деактивировать приглашение") };
  }
}

// Members section.

export async function kickMember(caller: AdminCaller, serverId: string, member: AdminMember, name: string): Promise<Done> {
  try {
    await caller.delete(serverAdminPaths.member(serverId, member.userId));
    return { ok: true, value: undefined, message: `Пользователь ${name} выгнан с сервера` };
  } catch {
    return { ok: false, error: "Не удалось выгнать пользователя" };
  }
}

// A duration that is not a whole number of seconds is refused before any
// request.
export async function banMember(
  caller: AdminCaller,
  serverId: string,
  member: AdminMember,
  duration: string,
  reason: string,
  now: number,
): Promise<Done<AdminMember>> {
  const checked = banBody(duration, reason);
  if (!checked.ok) return checked;
  try {
    await caller.post(serverAdminPaths.ban(serverId, member.userId), checked.body);
    return { ok: true, value: bannedMember(member, checked.body, now), message: "" };
  } catch {
    return { ok: false, error: "Не удалось забанить пользователя" };
  }
}

export async function unbanMember(caller: AdminCaller, serverId: string, member: AdminMember, name: string): Promise<Done<AdminMember>> {
  try {
    await caller.delete(serverAdminPaths.ban(serverId, member.userId));
    return { ok: true, value: unbannedMember(member), message: `Пользователь ${name} разблокирован` };
  } catch {
    return { ok: false, error: "Не удалось разблокировать пользователя" };
  }
}

export async function assignRoles(
  caller: AdminCaller,
  serverId: string,
  member: AdminMember,
  roles: readonly AdminRole[],
  chosen: readonly string[],
): Promise<Done<AdminMember>> {
  try {
    await caller.put(serverAdminPaths.memberRoles(serverId, member.userId), { role_ids: [...chosen] });
  } catch {
    return { ok: false, error: "Не удалось сохранить роли" };
  }
  const picked = roles.filter((r) => chosen.includes(r.id)).map((r) => ({ id: r.id, name: r.name, position: r.position }));
  return { ok: true, value: { ...member, roles: picked }, message: "" };
}

// Roles section.

export async function saveRole(caller: AdminCaller, serverId: string, form: RoleForm, editing: AdminRole | null): Promise<Done<AdminRole | null> | { ok: false; error: string; tab: "main" }> {
  const checked = roleBody(form, editing?.name ?? "");
  if (!checked.ok) return checked;
  try {
    const answer = editing
      ? await caller.patch(serverAdminPaths.role(serverId, editing.id), checked.body)
      : await caller.post(serverAdminPaths.roles(serverId), checked.body);
    return { ok: true, value: savedRole(editing, checked.body, answer), message: editing ? "Роль обновлена" : "Роль создана" };
  } catch {
    return { ok: false, error: "Не удалось сохранить роль" };
  }
}

// Invite page.

export interface CaptchaState {
  token: string | null;
  forcedShown: boolean;
}

export interface JoinInput {
  code: string;
  preview: InvitePreview;
  rulesAccepted: boolean;
  chosen: Readonly<Record<string, number | undefined>>;
  typed: Readonly<Record<string, string | undefined>>;
  now: number;
}

export type JoinResult =
  | { ok: true; kind: "joined"; answer: unknown }
  | { ok: true; kind: "applied" }
  | { ok: false; error: string; captcha: CaptchaState };

export async function joinByInvite(
  caller: AdminCaller,
  input: JoinInput,
  captcha: CaptchaState,
  runInvisibleCaptcha: (mode: string) => Promise<string>,
): Promise<JoinResult> {
  const { preview } = input;
  const applying = preview.access.mode === "application";
  if (rulesRequired(preview.access) && !input.rulesAccepted) return { ok: false, error: RULES_FIRST_TEXT, captcha };
  if (!applying && isInviteExpired(preview.invite.expiresAt, input.now)) return { ok: false, error: INVITE_EXPIRED_TEXT, captcha };
  if (!applying && isInviteFull(preview.invite)) return { ok: false, error: INVITE_FULL_TEXT, captcha };
  try {
    const token = captcha.token ?? (await runInvisibleCaptcha("invisible"));
    const headers = { captchaToken: token, captchaMode: captcha.forcedShown ? "forced" : "invisible" };
    if (applying) {
      const answers = applicationAnswers(preview.access.questions, input.chosen, input.typed);
      await caller.post(serverAdminPaths.applyInvite(input.code), { accept_rules: input.rulesAccepted, answers }, headers);
      return { ok: true, kind: "applied" };
    }
    const answer = await caller.post(serverAdminPaths.acceptInvite(input.code), { accept_rules: input.rulesAccepted }, headers);
    return { ok: true, kind: "joined", answer };
  } catch (error) {
    const record = parseAntiAbuseError(error);
    if (record?.code === "captcha_required") return { ok: false, error: antiAbuseMessage(error), captcha: { ...captcha, forcedShown: true } };
    if (record) {
      return { ok: false, error: antiAbuseMessage(error), captcha: { ...captcha, token: record.code === "captcha_failed" ? null : captcha.token } };
    }
    return { ok: false, error: captchaErrorText(error) ?? (applying ? applyFailureText(error) : acceptFailureText(error)), captcha };
  }
}
