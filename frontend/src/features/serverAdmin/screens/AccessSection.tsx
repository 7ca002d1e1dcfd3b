// "Доступность": how users may join the server, its rules and age gate, the
// application questions, the public directory conditions, the permanent join
// link and the queue of applications.
import { useEffect, useState } from "react";

import {
  QUICK_PROMPTS,
  MAX_OPTIONS,
  MAX_QUESTIONS,
  addOption,
  addQuestion,
  canSaveAccess,
  changeKind,
  joinLink,
  joinSummary,
  parseAccessSettings,
  removeOption,
  removeQuestion,
  withDefaultQuestion,
  type AccessMode,
  type AccessSettings,
  type Question,
  type QuestionKind,
} from "../access";
import { adminCaller } from "../api";
import { decideApplication, loadApplications, saveAccess, type JoinApplication } from "../windowFlows";
import { publicLinkOrigin } from "../../../platform/linkOrigin";
import { copyText, errorText, Line, ruTime } from "./common";

const MODES: Array<[AccessMode, string]> = [
  ["invite_only", "Только по приглашению"],
  ["application", "По заявке"],
  ["public", "Публичный"],
];
const KINDS: Array<[QuestionKind, string, string]> = [
  ["short_text", "Короткий ответ", "До 150 символов"],
  ["long_text", "Длинный ответ", "До 500 символов"],
  ["single_choice", "Опрос", "До 8 вариантов"],
];

async function readInviteUrl(serverId: string): Promise<string | null> {
  try {
    const answer = await adminCaller("serverAccessInvite", { params: { serverId } });
    const url = answer && typeof answer === "object" ? (answer as Record<string, unknown>).invite_url : null;
    return typeof url === "string" ? url : null;
  } catch {
    return null;
  }
}

export function AccessSection({ serverId }: { serverId: string }) {
  const [loaded, setLoaded] = useState<AccessSettings | null>(null);
  const [form, setForm] = useState<AccessSettings>(() => parseAccessSettings(null));
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState("");
  const [inviteUrl, setInviteUrl] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [success, setSuccess] = useState("");
  const [error, setError] = useState("");
  const [copyLine, setCopyLine] = useState("");
  const [applications, setApplications] = useState<JoinApplication[]>([]);
  const [applicationsLoading, setApplicationsLoading] = useState(false);
  const [deciding, setDeciding] = useState("");
  const [decideError, setDecideError] = useState("");

  useEffect(() => {
    let live = true;
    setLoading(true);
    setLoadError("");
    void (async () => {
      try {
        const settings = parseAccessSettings(await adminCaller("serverAccessSettings", { params: { serverId } }));
        if (!live) return;
        setLoaded(settings);
        setForm(settings);
      } catch (err) {
        if (live) setLoadError(errorText(err, "Не удалось загрузить доступность"));
      } finally {
        if (live) setLoading(false);
      }
      const url = await readInviteUrl(serverId);
      if (live) setInviteUrl(url);
    })();
    return () => {
      live = false;
    };
  }, [serverId]);

  const refreshApplications = async () => {
    setApplicationsLoading(true);
    const next = await loadApplications(adminCaller, serverId, applications);
    setApplications(next);
    setApplicationsLoading(false);
  };
  useEffect(() => {
    if (form.mode === "application") void refreshApplications();
  }, [form.mode, serverId]);

  const update = (change: Partial<AccessSettings>) => setForm((f) => ({ ...f, ...change }));
  const setQuestions = (questions: Question[]) => update({ questions: withDefaultQuestion(form.mode, questions) });
  const editQuestion = (index: number, q: Question) => setQuestions(form.questions.map((x, i) => (i === index ? q : x)));
  const setMode = (mode: AccessMode) => setForm((f) => ({ ...f, mode, questions: withDefaultQuestion(mode, f.questions) }));

  const save = async () => {
    setSaving(true);
    setSuccess("");
    setError("");
    const result = await saveAccess(adminCaller, serverId, form);
    setSaving(false);
    if (result.ok) {
      setLoaded(result.settings);
      setForm(result.settings);
      setInviteUrl(result.inviteUrl);
      setSuccess(result.message);
      if (result.settings.mode === "application") void refreshApplications();
    } else if (result.error) setError(result.error);
  };

  const decide = async (id: string, decision: "approve" | "reject") => {
    setDeciding(id);
    setDecideError("");
    const result = await decideApplication(adminCaller, serverId, id, decision);
    setDeciding("");
    if (result.ok) setApplications((list) => list.filter((a) => a.id !== id));
    else setDecideError(result.error);
  };

  const link = joinLink(publicLinkOrigin(), inviteUrl);
  const copy = async () => {
    if (!link) return;
    setCopyLine((await copyText(link)) ? "Ссылка для вступления скопирована." : "Не удалось скопировать ссылку.");
  };

  if (loading) return <section className="vl-admin-section" data-section-body="access"><p>Загружаем параметры доступности…</p></section>;
  if (loadError) return <section className="vl-admin-section" data-section-body="access"><Line kind="error" block="access-load" text={loadError} /></section>;

  const e = form.eligibility;
  const publicBlocked = form.mode === "public" && !e.eligible;
  return (
    <section className="vl-admin-section" data-section-body="access">
      <h2>Доступность</h2>
      <div className="vl-admin-cards">
        {MODES.map(([mode, title]) => (
          <button
            key={mode}
            type="button"
            name={`mode-${mode}`}
            className={form.mode === mode ? "vl-admin-card is-active" : "vl-admin-card"}
            aria-pressed={form.mode === mode}
            onClick={() => setMode(mode)}
          >
            {title}
            {mode === "public" && !e.eligible ? <span className="vl-admin-badge">Условия</span> : null}
          </button>
        ))}
      </div>
      <label className="vl-admin-switch">
        <input type="checkbox" name="age-gate" checked={form.ageGate} onChange={(ev) => update({ ageGate: ev.target.checked })} />
        Возрастное ограничение
      </label>
      <label className="vl-admin-switch">
        <input type="checkbox" name="rules-enabled" checked={form.rulesEnabled} onChange={(ev) => update({ rulesEnabled: ev.target.checked })} />
        Правила сервера
      </label>
      <textarea name="rules-text" rows={7} disabled={!form.rulesEnabled} value={form.rulesText} onChange={(ev) => update({ rulesText: ev.target.value })} />

      {form.mode === "application" ? (
        <div className="vl-admin-questions" data-questions={form.questions.length}>
          <h3>
            Вопросы {form.questions.length}/{MAX_QUESTIONS}
          </h3>
          {form.questions.map((q, index) => (
            <div key={index} className="vl-admin-question" data-question={index}>
              <select name={`question-kind-${index}`} value={q.kind} onChange={(ev) => editQuestion(index, changeKind(q, ev.target.value as QuestionKind))}>
                {KINDS.map(([kind, label]) => (
                  <option key={kind} value={kind}>
                    {label}
                  </option>
                ))}
              </select>
              <span className="vl-admin-hint">{KINDS.find(([k]) => k === q.kind)?.[2]}</span>
              <input name={`question-prompt-${index}`} value={q.prompt} onChange={(ev) => editQuestion(index, { ...q, prompt: ev.target.value })} />
              <label className="vl-admin-switch">
                <input type="checkbox" checked={q.required} onChange={(ev) => editQuestion(index, { ...q, required: ev.target.checked })} />
                Обязательный вопрос
              </label>
              {q.kind === "single_choice"
                ? q.options.map((option, oi) => (
                    <div key={oi} className="vl-admin-row">
                      <input
                        name={`question-${index}-option-${oi}`}
                        placeholder={`Вариант ${oi + 1}`}
                        value={option}
                        onChange={(ev) => editQuestion(index, { ...q, options: q.options.map((o, j) => (j === oi ? ev.target.value : o)) })}
                      />
                      {q.options.length > 2 ? (
                        <button type="button" onClick={() => editQuestion(index, removeOption(q, oi))}>
                          ×
                        </button>
                      ) : null}
                    </div>
                  ))
                : null}
              {q.kind === "single_choice" && q.options.length < MAX_OPTIONS ? (
                <button type="button" onClick={() => editQuestion(index, addOption(q))}>
                  Добавить вариант
                </button>
              ) : null}
              <button type="button" name={`question-remove-${index}`} onClick={() => update({ questions: removeQuestion(form.mode, form.questions, index) })}>
                Удалить вопрос
              </button>
            </div>
          ))}
          {form.questions.length < MAX_QUESTIONS ? (
            <div className="vl-admin-row">
              <button type="button" name="question-add" onClick={() => setQuestions(addQuestion(form.questions))}>
                Добавить вопрос
              </button>
              {QUICK_PROMPTS.map((prompt) => (
                <button key={prompt} type="button" onClick={() => setQuestions(addQuestion(form.questions, prompt))}>
                  {prompt}
                </button>
              ))}
            </div>
          ) : null}
        </div>
      ) : null}

      {form.mode === "public" ? (
        <div className="vl-admin-eligibility">
          <ul>
            <li data-met={!e.membersShort}>
              Участников не меньше {e.minMembersRequired} <span>Сейчас {e.memberCount}</span>
            </li>
            <li data-met={e.ownerTwoFactorEnabled}>
              У владельца включена 2FA <span>{e.ownerTwoFactorEnabled ? "Защита включена" : "Нужно включить в настройках аккаунта"}</span>
            </li>
            <li data-met={!e.planUpgradeRequired}>
              Тариф не FREE <span>Текущий план: {e.plan.toUpperCase()}</span>
            </li>
          </ul>
          {e.planUpgradeRequired ? <p className="vl-admin-error">Публичный режим недоступен для тарифа FREE. Нужен платный план.</p> : null}
          <label className="vl-admin-field">
            Категория сервера
            <select name="public-category" value={form.categoryId ?? ""} onChange={(ev) => update({ categoryId: ev.target.value || null })}>
              <option value="">Выберите категорию</option>
              {form.categories.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </select>
          </label>
          {publicBlocked ? <p className="vl-admin-hint">Публичный режим выбран, но сохранить его нельзя, пока не будут выполнены все условия сервера.</p> : null}
        </div>
      ) : null}

      <div className="vl-admin-summary">
        <h3>Что увидит пользователь</h3>
        {joinSummary(form.rulesEnabled, form.ageGate).map((line) => (
          <p key={line}>{line}</p>
        ))}
      </div>

      <Line kind="success" block="access" text={success} />
      <Line kind="error" block="access" text={error} />
      <div className="vl-admin-actions">
        <button type="button" name="access-cancel" onClick={() => loaded && setForm(loaded)}>
          Отмена
        </button>
        <button type="button" name="access-save" className="vl-admin-primary" disabled={!canSaveAccess(form, saving)} onClick={save}>
          Сохранить
        </button>
      </div>

      <div className="vl-admin-link">
        <h3>Ссылка для приглашения</h3>
        <p className="vl-admin-hint">Это постоянная ссылка приглашения.</p>
        {link ? (
          <div className="vl-admin-row">
            <input readOnly name="join-link" value={link} data-join-link={link} />
            <button type="button" name="join-link-copy" onClick={copy}>
              Копировать
            </button>
          </div>
        ) : (
          <p className="vl-admin-hint">Ссылка появится после загрузки invite.</p>
        )}
        {copyLine ? <p data-line="copy" data-block="join-link">{copyLine}</p> : null}
      </div>

      {form.mode === "application" ? (
        <div className="vl-admin-applications">
          <div className="vl-admin-row">
            <h3>Входящие заявки</h3>
            <button type="button" name="applications-refresh" onClick={refreshApplications}>
              Обновить
            </button>
          </div>
          {applicationsLoading && applications.length === 0 ? <p>Загружаем заявки…</p> : null}
          {!applicationsLoading && applications.length === 0 ? <p>Пока нет новых заявок.</p> : null}
          {applications.map((a) => (
            <div key={a.id} className="vl-admin-item" data-application={a.id}>
              <strong>{a.userNickname}</strong> <span className="vl-admin-hint">{ruTime(a.createdAt)}</span>
              {a.answers.map((x, i) => (
                <p key={i}>
                  {x.prompt}: {x.answer}
                </p>
              ))}
              <div className="vl-admin-actions">
                <button type="button" disabled={deciding === a.id} onClick={() => decide(a.id, "reject")}>
                  {deciding === a.id ? "Обработка" : "Отклонить"}
                </button>
                <button type="button" disabled={deciding === a.id} onClick={() => decide(a.id, "approve")}>
                  {deciding === a.id ? "Обработка" : "Одобрить"}
                </button>
              </div>
            </div>
          ))}
          <Line kind="error" block="applications" text={decideError} />
        </div>
      ) : null}
    </section>
  );
}
