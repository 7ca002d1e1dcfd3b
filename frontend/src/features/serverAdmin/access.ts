// The "Доступность" section: join mode, rules, application questions and the
// permanent join link.

import { finiteNumber, idText, record } from "../../lib/decode";

export type AccessMode = "invite_only" | "application" | "public";
export type QuestionKind = "short_text" | "long_text" | "single_choice";

export const MAX_QUESTIONS = 5;
export const MIN_OPTIONS = 2;
export const MAX_OPTIONS = 8;
export const DEFAULT_QUESTION_PROMPT = "Почему вы хотите присоединиться к серверу?";
export const QUICK_PROMPTS = ["Играете ли вы в те же игры, что и мы?", "Как вы нас нашли?", "В чём ваша изюминка?"] as const;

export interface Question {
  id?: string;
  kind: QuestionKind;
  prompt: string;
  required: boolean;
  options: string[];
}

export interface Eligibility {
  eligible: boolean;
  membersShort: boolean;
  minMembersRequired: number;
  memberCount: number;
  ownerTwoFactorEnabled: boolean;
  planUpgradeRequired: boolean;
  plan: string;
}

export interface AccessSettings {
  mode: AccessMode;
  ageGate: boolean;
  rulesEnabled: boolean;
  rulesText: string;
  categoryId: string | null;
  questions: Question[];
  categories: Array<{ id: string; name: string }>;
  eligibility: Eligibility;
}

export function defaultQuestion(): Question {
  return { kind: "short_text", prompt: DEFAULT_QUESTION_PROMPT, required: true, options: [] };
}

function questionKind(v: unknown): QuestionKind {
  return v === "long_text" || v === "single_choice" ? v : "short_text";
}

function parseQuestion(v: unknown): Question {
  const r = record(v);
  const q: Question = {
    kind: questionKind(r.kind),
    prompt: idText(r.prompt),
    required: r.required !== false,
    options: Array.isArray(r.options) ? r.options.map(idText) : [],
  };
  const id = idText(r.id);
  if (id) q.id = id;
  return q;
}

// Application mode always carries at least the default question.
export function withDefaultQuestion(mode: AccessMode, questions: Question[]): Question[] {
  return mode === "application" && questions.length === 0 ? [defaultQuestion()] : questions;
}

export function parseAccessSettings(value: unknown): AccessSettings {
  const r = record(value);
  const mode: AccessMode = r.access_mode === "application" || r.access_mode === "public" ? r.access_mode : "invite_only";
  const e = record(r.public_eligibility);
  const questions = Array.isArray(r.questions) ? r.questions.map(parseQuestion).slice(0, MAX_QUESTIONS) : [];
  return {
    mode,
    ageGate: r.age_gate_enabled === true,
    rulesEnabled: r.rules_enabled === true,
    rulesText: idText(r.rules_text),
    categoryId: idText(r.public_category_id) || null,
    questions: withDefaultQuestion(mode, questions),
    categories: Array.isArray(r.public_categories)
      ? r.public_categories.map((c) => ({ id: idText(record(c).id), name: idText(record(c).name) })).filter((c) => c.id)
      : [],
    eligibility: {
      eligible: e.eligible === true,
      membersShort: e.members_short === true,
      minMembersRequired: finiteNumber(e.min_members_required),
      memberCount: finiteNumber(e.member_count),
      ownerTwoFactorEnabled: e.owner_two_factor_enabled === true,
      planUpgradeRequired: e.plan_upgrade_required === true,
      plan: idText(e.plan),
    },
  };
}

// Question edits, each returning a new list.

export function addQuestion(questions: readonly Question[], prompt = ""): Question[] {
  if (questions.length >= MAX_QUESTIONS) return [...questions];
  return [...questions, { kind: "short_text", prompt, required: true, options: [] }];
}

export function removeQuestion(mode: AccessMode, questions: readonly Question[], index: number): Question[] {
  return withDefaultQuestion(mode, questions.filter((_, i) => i !== index));
}

export function changeKind(question: Question, kind: QuestionKind): Question {
  if (kind === "single_choice") return { ...question, kind, options: question.options.length ? question.options : ["", ""] };
  return { ...question, kind, options: [] };
}

export function addOption(question: Question): Question {
  return question.options.length >= MAX_OPTIONS ? question : { ...question, options: [...question.options, ""] };
}

export function removeOption(question: Question, index: number): Question {
  if (question.options.length <= MIN_OPTIONS) return question;
  return { ...question, options: question.options.filter((_, i) => i !== index) };
}

export interface AccessBody {
  access_mode: AccessMode;
  age_gate_enabled: boolean;
  rules_enabled: boolean;
  rules_text: string;
  public_category_id: string | null;
  questions: Array<{ id?: string; kind: QuestionKind; prompt: string; required: boolean; options: string[] }>;
}

export function accessBody(settings: AccessSettings): AccessBody {
  return {
    access_mode: settings.mode,
    age_gate_enabled: settings.ageGate,
    rules_enabled: settings.rulesEnabled,
    rules_text: settings.rulesEnabled ? settings.rulesText.trim() : "",
    public_category_id: settings.categoryId || null,
    questions: withDefaultQuestion(settings.mode, settings.questions).map((q) => ({
      ...(q.id ? { id: q.id } : {}),
      kind: q.kind,
      prompt: q.prompt.trim(),
      required: q.required,
      options: q.kind === "single_choice" ? q.options.map((o) => o.trim()).filter(Boolean) : [],
    })),
  };
}

export function canSaveAccess(settings: AccessSettings, saving: boolean): boolean {
  if (saving) return false;
  if (settings.rulesEnabled && !settings.rulesText.trim()) return false;
  if (settings.mode === "application") {
    const questions = withDefaultQuestion(settings.mode, settings.questions);
    for (const q of questions) {
      if (!q.prompt.trim()) return false;
      if (q.kind === "single_choice" && q.options.filter((o) => o.trim()).length < MIN_OPTIONS) return false;
    }
  }
  if (settings.mode === "public" && !settings.eligibility.eligible) return false;
  return true;
}

// The join link is meant for other people, so it is built on the public
// origin in the desktop program (see `linkOrigin`).
export function joinLink(origin: string, inviteUrl: unknown): string | null {
  if (typeof inviteUrl !== "string" || !inviteUrl.trim()) return null;
  const path = inviteUrl.trim();
  return `${origin}${path.startsWith("/") ? path : `/${path}`}`;
}

export function joinSummary(rulesEnabled: boolean, ageGate: boolean): string[] {
  return [
    rulesEnabled ? "Перед вступлением нужно принять правила сервера." : "Правила принимать не нужно.",
    ageGate
      ? "Действует фильтр по дате рождения: младше 13 — отказ, 13–17 — возможны ограничения, 18+ — полный доступ."
      : "Фильтр по дате рождения не применяется.",
  ];
}
