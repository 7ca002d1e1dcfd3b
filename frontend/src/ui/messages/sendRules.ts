import { planOf } from "../../service/community/permissions";

// Attachment limits and the texts a failed send turns into.

export const MB = 1048576;
export const MAX_FILES_PER_MESSAGE = 9;
export const DM_FILE_LIMIT_MB = 5;
export const PLAN_FILE_LIMIT_MB = { platinum: 100, pro: 25, free: 5 } as const;

export const TOO_MANY_FILES_TEXT = `Нельзя прикрепить больше ${MAX_FILES_PER_MESSAGE} файлов за одно сообщение.`;
export const CHAT_BUSY_TEXT = "Чат перегружен. Попробуйте отправить сообщение чуть позже.";
export const SEND_FAILED_TEXT = "Не удалось отправить сообщение";
export const NO_ATTACH_RIGHT_TEXT = "Ваша роль не может прикреплять файлы в этом чате.";
export const FILE_DIALOG_TITLE = "Файл не загружен";
export const CHANNEL_FILE_DIALOG_DEFAULT = "Не удалось добавить файл или отправить сообщение с вложением.";
export const DM_FILE_DIALOG_DEFAULT = "Не удалось добавить файл в сообщение.";

export type ChatKind = "channel" | "dm";

export interface NamedSize {
  name: string;
  size: number;
}

export function fileLimitMb(kind: ChatKind, plan: unknown): number {
  return kind === "dm" ? DM_FILE_LIMIT_MB : PLAN_FILE_LIMIT_MB[planOf(plan)];
}

export function fileTooLargeText(kind: ChatKind, name: string, limitMb: number): string {
  return kind === "dm"
    ? `Файл ${name} превышает лимит ${limitMb} MB`
    : `Файл ${name} превышает лимит ${limitMb} MB для текущего тарифа`;
}

// The first broken limit, or null when the files may go.
export function attachmentLimitError(files: readonly NamedSize[], kind: ChatKind, plan: unknown): string | null {
  if (files.length > MAX_FILES_PER_MESSAGE) return TOO_MANY_FILES_TEXT;
  const limitMb = fileLimitMb(kind, plan);
  const tooLarge = files.find((f) => f.size > limitMb * MB);
  return tooLarge ? fileTooLargeText(kind, tooLarge.name, limitMb) : null;
}

export type FileChoice<T> = { files: T[]; dialog: string | null };

// Adding chosen files to the composer: a broken limit drops the whole
// selection in the channel chat; the direct-message chat keeps what it had.
export function addChosenFiles<T extends NamedSize>(
  current: readonly T[],
  chosen: readonly T[],
  options: { kind: ChatKind; plan?: unknown; canAttach?: boolean },
): FileChoice<T> {
  if (options.kind === "channel" && options.canAttach === false) return { files: [], dialog: NO_ATTACH_RIGHT_TEXT };
  const total = [...current, ...chosen];
  const error =
    total.length > MAX_FILES_PER_MESSAGE ? TOO_MANY_FILES_TEXT : attachmentLimitError(chosen, options.kind, options.plan);
  if (!error) return { files: total, dialog: null };
  return { files: options.kind === "channel" ? [] : [...current], dialog: error };
}

export function canSendMessage(text: string, fileCount: number, canWrite: boolean, sending: boolean): boolean {
  return canWrite && !sending && (text.trim().length > 0 || fileCount > 0);
}

const BUSY = /chat is busy|too many messages|429|503/i;
const CHANNEL_FILE_PROBLEM =
  /превышает лимит|file too large|unsupported file type|too many files|current plan|subscription inactive|malware detected/i;
const DM_FILE_PROBLEM = /5\s?MB|превышает лимит/i;

export type SendFailure =
  | { kind: "file-dialog"; text: string }
  | { kind: "inline"; text: string };

// A failed send: busy answers get the overload text, file problems open the
// file dialog (and drop the chosen files), anything else shows inline.
export function sendFailure(message: string | null | undefined, kind: ChatKind): SendFailure {
  let text = (message ?? "").trim() || SEND_FAILED_TEXT;
  if (BUSY.test(text)) text = CHAT_BUSY_TEXT;
  const fileProblem = kind === "dm" ? DM_FILE_PROBLEM : CHANNEL_FILE_PROBLEM;
  return fileProblem.test(text) ? { kind: "file-dialog", text } : { kind: "inline", text };
}
