import { antiAbuseMessage, parseAntiAbuseError } from "../../service/api/antiAbuse";
import { captchaErrorText } from "../../service/api/captcha";
import type { RouteCaller } from "../../service/api/client";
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

export type Done<T = undefined> = { ok: true; value: T; message: string } | { ok: false; error: string };

function failureText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message.trim() ? error.message.trim() : fallback;
}

// Invites section.

export async function createInvite(caller: RouteCaller, serverId: string, expiry: string, maxUses: string, now: number): Promise<Done<Invite | null>> {
  const checked = inviteCreateBody(expiry, maxUses, now);
  if (!checked.ok) return checked;
  try {
    const answer = await caller("serverInviteCreate", { params: { serverId }, body: checked.body });
    return { ok: true, value: parseInvite(answer), message: "Приглашение создано" };
  } catch (error) {
    return { ok: false, error: failureText(error, "Не удалось создать приглашение") };
  }
}

export async function deactivateInvite(caller: RouteCaller, serverId: string, code: string): Promise<Done> {
  try {
    await caller("serverInviteDeactivate", { params: { serverId, code } });
    return { ok: true, value: undefined, message: "Приглашение деактивировано" };
  } catch (error) {
    return { ok: false, error: failureText(error, "Не удалось деактивировать приглашение") };
  }
}

// Members section.

export async function kickMember(caller: RouteCaller, serverId: string, member: AdminMember, name: string): Promise<Done> {
  try {
    await caller("serverMemberKick", { params: { serverId, userId: member.userId } });
    return { ok: true, value: undefined, message: `Пользователь ${name} выгнан с сервера` };
  } catch {
    return { ok: false, error: "Не удалось выгнать пользователя" };
  }
}

// A duration that is not a whole number of seconds is refused before any
// request.
export async function banMember(
  caller: RouteCaller,
  serverId: string,
  member: AdminMember,
  duration: string,
  reason: string,
  now: number,
): Promise<Done<AdminMember>> {
  const checked = banBody(duration, reason);
  if (!checked.ok) return checked;
  try {
    await caller("serverBan", { params: { serverId, userId: member.userId }, body: checked.body });
    return { ok: true, value: bannedMember(member, checked.body, now), message: "" };
  } catch {
    return { ok: false, error: "Не удалось забанить пользователя" };
  }
}

export async function unbanMember(caller: RouteCaller, serverId: string, member: AdminMember, name: string): Promise<Done<AdminMember>> {
  try {
    await caller("serverUnban", { params: { serverId, userId: member.userId } });
    return { ok: true, value: unbannedMember(member), message: `Пользователь ${name} разблокирован` };
  } catch {
    return { ok: false, error: "Не удалось разблокировать пользователя" };
  }
}

export async function assignRoles(
  caller: RouteCaller,
  serverId: string,
  member: AdminMember,
  roles: readonly AdminRole[],
  chosen: readonly string[],
): Promise<Done<AdminMember>> {
  try {
    await caller("serverMemberRolesSet", { params: { serverId, userId: member.userId }, body: { role_ids: [...chosen] } });
  } catch {
    return { ok: false, error: "Не удалось сохранить роли" };
  }
  const picked = roles.filter((r) => chosen.includes(r.id)).map((r) => ({ id: r.id, name: r.name, position: r.position }));
  return { ok: true, value: { ...member, roles: picked }, message: "" };
}

// Roles section.

export async function saveRole(caller: RouteCaller, serverId: string, form: RoleForm, editing: AdminRole | null): Promise<Done<AdminRole | null> | { ok: false; error: string; tab: "main" }> {
  const checked = roleBody(form, editing?.name ?? "");
  if (!checked.ok) return checked;
  try {
    const answer = editing
      ? await caller("serverRoleUpdate", { params: { serverId, roleId: editing.id }, body: checked.body })
      : await caller("serverRoleCreate", { params: { serverId }, body: checked.body });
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
  caller: RouteCaller,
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
    const antiAbuse = { captchaToken: token, captchaMode: captcha.forcedShown ? "forced" : "invisible" };
    if (applying) {
      const answers = applicationAnswers(preview.access.questions, input.chosen, input.typed);
      await caller("inviteApply", { params: { code: input.code }, body: { accept_rules: input.rulesAccepted, answers }, antiAbuse });
      return { ok: true, kind: "applied" };
    }
    const answer = await caller("inviteAccept", { params: { code: input.code }, body: { accept_rules: input.rulesAccepted }, antiAbuse });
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
