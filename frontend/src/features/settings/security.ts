import type { RouteCaller } from "../../service/api/client";
import type { ReloadUser } from "./flows";
import { text } from "../../lib/decode";

// Security tab: two-factor set-up, backup codes and the list of signed-in
// sessions.

export const BACKUP_CODES_FILE_NAME = "velmora-backup-codes.txt";
export const SESSIONS_LOADING_TEXT = "Загружаем сессии...";
export const SESSION_ENDED_TEXT = "Сессия завершена.";
export const OTHER_SESSIONS_ENDED_TEXT = "Все остальные сессии завершены.";
export const SESSIONS_LOAD_FAILED_TEXT = "Не удалось загрузить сессии";
export const SESSION_END_FAILED_TEXT = "Не удалось завершить сессию";
export const OTHER_SESSIONS_END_FAILED_TEXT = "Не удалось завершить остальные сессии";

export const QR_OPTIONS = { width: 220, margin: 1, color: { dark: "#f4ead1", light: "#111214" } } as const;

export function backupCodesFileText(codes: readonly string[]): string {
  return ["Velmora backup codes", "", ...codes, "", "Каждый код можно использовать один раз."].join("\n") + "\n";
}

export function backupCodesClipboardText(codes: readonly string[]): string {
  return codes.join("\n");
}

export function remainingCodesText(remaining: unknown): string {
  const n = typeof remaining === "number" && Number.isFinite(remaining) ? remaining : 0;
  return `Осталось кодов: ${n}.`;
}

export function totpCodeInput(typed: string): string {
  return typed.replace(/\D+/g, "").slice(0, 6);
}

// The regenerate and disable forms take either a TOTP code or a backup code.
export function secondFactorInput(typed: string): string {
  return typed.toUpperCase();
}

export interface TwoFactorSetup {
  provisioningUrl: string;
  secret: string;
}

// The service's otpauth text is used when it is one; otherwise one is built
// from the secret so that the QR still carries a scannable address.
export function parseTwoFactorSetup(value: unknown, account = ""): TwoFactorSetup | null {
  if (!value || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  const secret = typeof record.secret === "string" ? record.secret.trim() : "";
  const given = typeof record.provisioning_url === "string" ? record.provisioning_url.trim() : "";
  if (given.toLowerCase().startsWith("otpauth://")) return { provisioningUrl: given, secret };
  if (!secret) return null;
  return { provisioningUrl: otpauthUrl(secret, account), secret };
}

export function otpauthUrl(secret: string, account: string, issuer = "Velmora"): string {
  const label = encodeURIComponent(account ? `${issuer}:${account}` : issuer);
  const params = new URLSearchParams({ secret: secret.replace(/\s+/g, "").toUpperCase(), issuer });
  return `otpauth://totp/${label}?${params.toString()}`;
}

export function backupCodesOf(value: unknown): string[] {
  if (!value || typeof value !== "object") return [];
  const codes = (value as Record<string, unknown>).backup_codes;
  return Array.isArray(codes) ? codes.filter((c): c is string => typeof c === "string" && c.length > 0) : [];
}

export interface SessionRecord {
  id: string;
  isCurrent: boolean;
  userAgent: string;
  ip: string;
  createdAt: string;
  lastSeenAt: string;
}

function parseSession(value: unknown): SessionRecord | null {
  if (!value || typeof value !== "object") return null;
  const r = value as Record<string, unknown>;
  const id = typeof r.id === "string" || typeof r.id === "number" ? String(r.id) : "";
  if (!id) return null;
  return { id, isCurrent: r.is_current === true, userAgent: text(r.user_agent), ip: text(r.ip), createdAt: text(r.created_at), lastSeenAt: text(r.last_seen_at) };
}

export function parseSessions(value: unknown): SessionRecord[] {
  return Array.isArray(value) ? value.map(parseSession).filter((s): s is SessionRecord => s !== null) : [];
}

export function sessionTime(value: string, locale = "ru-RU"): string {
  if (!value) return "Неизвестно";
  const time = Date.parse(value);
  return Number.isNaN(time) ? value : new Date(time).toLocaleString(locale);
}

export function sessionLine(session: SessionRecord): string {
  return `IP: ${session.ip || "неизвестно"} • Создана: ${sessionTime(session.createdAt)} • Активность: ${sessionTime(session.lastSeenAt)}`;
}

export function sessionTitle(session: SessionRecord): string {
  return session.isCurrent ? "Текущая сессия" : "Устройство";
}

export function sessionAgent(session: SessionRecord): string {
  return session.userAgent || "Браузер не передал user-agent";
}

export interface SessionsState {
  sessions: SessionRecord[];
  loading: boolean;
}

export interface MessageLinesState {
  success: string;
  error: string;
}

// The success and error lines the two-factor block shares with the sessions
// block, so a new action never leaves an older message beside its own.
export class MessageLines {
  private state: MessageLinesState = { success: "", error: "" };
  private readonly listeners = new Set<() => void>();

  snapshot(): MessageLinesState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  set(patch: Partial<MessageLinesState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  clear(): void {
    this.set({ success: "", error: "" });
  }
}

function failureText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

// The session block of the tab. Every failure ends in the block's error line
// and the list keeps its last content; no call rejects to the screen.
export class SessionsStore {
  private state: SessionsState = { sessions: [], loading: false };
  private readonly listeners = new Set<() => void>();

  constructor(private readonly caller: RouteCaller, readonly lines = new MessageLines()) {}

  snapshot(): SessionsState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<SessionsState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  async load(): Promise<boolean> {
    this.set({ loading: true });
    try {
      this.set({ sessions: parseSessions(await this.caller("authSessions")) });
      return true;
    } catch (error) {
      this.lines.set({ error: failureText(error, SESSIONS_LOAD_FAILED_TEXT) });
      return false;
    } finally {
      this.set({ loading: false });
    }
  }

  private async endAnd(request: () => Promise<unknown>, failed: string, done: string): Promise<void> {
    this.lines.clear();
    try {
      await request();
    } catch (error) {
      this.lines.set({ error: failureText(error, failed) });
      return;
    }
    if (await this.load()) this.lines.set({ success: done });
  }

  end(id: string): Promise<void> {
    const target = this.state.sessions.find((s) => s.id === id);
    if (target?.isCurrent) return Promise.resolve();
    return this.endAnd(() => this.caller("authSessionEnd", { params: { id } }), SESSION_END_FAILED_TEXT, SESSION_ENDED_TEXT);
  }

  endOthers(): Promise<void> {
    return this.endAnd(() => this.caller("authSessionsEndOthers"), OTHER_SESSIONS_END_FAILED_TEXT, OTHER_SESSIONS_ENDED_TEXT);
  }
}

// Two-factor block and password block of the tab.

export const PASSWORD_UPDATED_TEXT = "Пароль обновлён.";
export const PASSWORD_FAILED_TEXT = "Не удалось обновить пароль";
export const SETUP_FAILED_TEXT = "Не удалось подготовить 2FA";
export const ENABLED_TEXT = "2FA включена. Сохраните backup codes в надёжном месте.";
export const ENABLE_FAILED_TEXT = "Не удалось включить 2FA";
export const REGENERATED_TEXT = "Backup codes обновлены. Старые коды больше не действуют.";
export const REGENERATE_FAILED_TEXT = "Не удалось обновить backup codes";
export const DISABLED_TEXT = "2FA отключена.";
export const DISABLE_FAILED_TEXT = "Не удалось отключить 2FA";

export interface TwoFactorState {
  setup: TwoFactorSetup | null;
  code: string;
  backupCodes: string[];
  codesDialogOpen: boolean;
  busy: boolean;
  // The two-factor state the last action established, held until a reload of
  // the user succeeds; null while the user record is the one to go by.
  enabled: boolean | null;
}

export class TwoFactorStore {
  private state: TwoFactorState = { setup: null, code: "", backupCodes: [], codesDialogOpen: false, busy: false, enabled: null };
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly caller: RouteCaller,
    private readonly refreshMe: ReloadUser,
    private readonly account = "",
    readonly lines = new MessageLines(),
  ) {}

  snapshot(): TwoFactorState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<TwoFactorState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  setCode(typed: string): void {
    this.set({ code: totpCodeInput(typed) });
  }

  closeCodes(): void {
    this.set({ codesDialogOpen: false });
  }

  openCodes(): void {
    if (this.state.backupCodes.length > 0) this.set({ codesDialogOpen: true });
  }

  cancelSetup(): void {
    this.set({ setup: null, code: "", backupCodes: [] });
  }

  // The action's own request decides its outcome; its answer is held before
  // the user is reloaded, and a failed reload is no failure of the action:
  // the service has already done it (and shows backup codes only once).
  private async run(action: () => Promise<string>, fallback: string, reload = true): Promise<boolean> {
    this.lines.clear();
    this.set({ busy: true });
    try {
      const message = await action();
      if (message) this.lines.set({ success: message });
    } catch (error) {
      this.lines.set({ error: failureText(error, fallback) });
      this.set({ busy: false });
      return false;
    }
    // The user record catches up on its next reload.
    const reloaded = reload && (await this.refreshMe().then(() => true, () => false));
    this.set(reloaded ? { busy: false, enabled: null } : { busy: false });
    return true;
  }

  private holdCodes(answer: unknown): Partial<TwoFactorState> {
    const codes = backupCodesOf(answer);
    return { backupCodes: codes, codesDialogOpen: codes.length > 0 };
  }

  startSetup(): Promise<boolean> {
    return this.run(
      async () => {
        const setup = parseTwoFactorSetup(await this.caller("twoFactorSetup"), this.account);
        if (!setup) throw new Error(SETUP_FAILED_TEXT);
        this.set({ setup, backupCodes: [], codesDialogOpen: false });
        return "";
      },
      SETUP_FAILED_TEXT,
      false,
    );
  }

  enable(): Promise<boolean> {
    return this.run(async () => {
      const answer = await this.caller("twoFactorEnable", { body: { code: this.state.code } });
      this.set({ ...this.holdCodes(answer), setup: null, code: "", enabled: true });
      return ENABLED_TEXT;
    }, ENABLE_FAILED_TEXT);
  }

  regenerate(password: string, code: string): Promise<boolean> {
    return this.run(async () => {
      const body = { password, code: secondFactorInput(code) };
      this.set(this.holdCodes(await this.caller("twoFactorBackupCodesRegenerate", { body })));
      return REGENERATED_TEXT;
    }, REGENERATE_FAILED_TEXT);
  }

  disable(password: string, code: string): Promise<boolean> {
    return this.run(async () => {
      await this.caller("twoFactorDisable", { body: { password, code: secondFactorInput(code) } });
      this.set({ setup: null, code: "", backupCodes: [], codesDialogOpen: false, enabled: false });
      return DISABLED_TEXT;
    }, DISABLE_FAILED_TEXT);
  }
}

export interface PasswordForm {
  current: string;
  next: string;
  repeat: string;
}

// The three fields go as typed; the service compares them.
export async function changePassword(
  caller: RouteCaller,
  form: PasswordForm,
): Promise<{ ok: true; message: string } | { ok: false; error: string }> {
  try {
    await caller("usersMePassword", { body: { current_password: form.current, new_password: form.next, new_password_repeat: form.repeat } });
    return { ok: true, message: PASSWORD_UPDATED_TEXT };
  } catch (error) {
    return { ok: false, error: failureText(error, PASSWORD_FAILED_TEXT) };
  }
}
