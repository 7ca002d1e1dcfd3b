// "Обратная связь": the feedback form with its technical context and
// captcha, the thanks panel, and the staff inbox of received feedback.
import { useCallback, useEffect, useRef, useState } from "react";

import { runInvisibleCaptcha } from "../../../service/api/captcha";
import type { RouteCaller } from "../../../service/api/client";
import { SmartCaptchaWidget } from "../../../ui/SmartCaptchaWidget";
import { deviceKind } from "../../../platform/deviceKind";
import { sendFeedback, type CaptchaState } from "../flows";
import {
  CLIENT_BUILD,
  FEEDBACK_TOPICS,
  emptyFeedbackForm,
  feedbackEntryLines,
  parseFeedbackInbox,
  type FeedbackEntry,
  type FeedbackForm,
  type FeedbackTopic,
} from "../settingsWindow";

const NO_CAPTCHA: CaptchaState = { token: null, forcedShown: false };

// What the form holds between openings while the settings window lives.
export type FeedbackDraft = { form: FeedbackForm; captcha: CaptchaState };

export function FeedbackForm({
  caller,
  userEmail,
  page,
  draft,
  onDraft,
  onSent,
  onClose,
}: {
  caller: RouteCaller;
  userEmail: string;
  page: string;
  // The draft kept from an earlier opening (none: a fresh form), and where
  // the form leaves its current one; a sent form leaves none.
  draft: FeedbackDraft | null;
  onDraft: (draft: FeedbackDraft | null) => void;
  onSent: () => void;
  onClose: () => void;
}) {
  const [form, setForm] = useState<FeedbackForm>(() => draft?.form ?? emptyFeedbackForm(userEmail));
  const [captcha, setCaptcha] = useState<CaptchaState>(() => draft?.captcha ?? NO_CAPTCHA);
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  const set = <K extends keyof FeedbackForm>(key: K, value: FeedbackForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  const sent = useRef(false);
  useEffect(() => {
    if (!sent.current) onDraft({ form, captcha });
  }, [form, captcha, onDraft]);

  const submit = async () => {
    setSending(true);
    setError("");
    const result = await sendFeedback(
      caller,
      form,
      { page, clientVersion: CLIENT_BUILD.version, deviceKind: deviceKind(), userAgent: navigator.userAgent },
      captcha,
      runInvisibleCaptcha,
    );
    setSending(false);
    if (result.ok) {
      sent.current = true;
      setForm(emptyFeedbackForm(userEmail));
      setCaptcha(NO_CAPTCHA);
      onDraft(null);
      onSent();
      return;
    }
    setCaptcha(result.captcha);
    setError(result.error);
  };

  return (
    <div className="vl-settings-modal" role="dialog" aria-modal="true" aria-labelledby="vl-feedback-title" data-dialog="feedback">
      <form
        className="vl-settings-modal-card"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h2 id="vl-feedback-title">Обратная связь</h2>
        <p>Ранний канал для отзывов и продуктовых идей. Технический контекст прикрепим автоматически, чтобы нам было проще разбирать ситуацию.</p>
        <label className="vl-settings-field">
          <span>Тема</span>
          <select name="feedback-topic" value={form.topic} onChange={(e) => set("topic", e.target.value as FeedbackTopic)}>
            {FEEDBACK_TOPICS.map((topic) => (
              <option key={topic} value={topic}>
                {topic}
              </option>
            ))}
          </select>
        </label>
        <label className="vl-settings-field">
          <span>Почта для связи</span>
          <input name="feedback-contact" type="email" value={form.contactEmail} onChange={(e) => set("contactEmail", e.target.value)} />
        </label>
        <label className="vl-settings-field">
          <span>Сообщение</span>
          <textarea name="feedback-message" value={form.message} onChange={(e) => set("message", e.target.value)} />
        </label>
        <label className="vl-settings-check">
          <input type="checkbox" name="feedback-consent" checked={form.consent} onChange={(e) => set("consent", e.target.checked)} />
          <span>Даю согласие на сбор технической информации для анализа отзыва</span>
        </label>
        <p className="vl-settings-hint">
          К отзыву будут прикреплены скрытые технические поля: user_id, server_id, страница, версия клиента и тип устройства.
        </p>
        <label className="vl-settings-check">
          <input type="checkbox" name="feedback-allow-contact" checked={form.allowContact} onChange={(e) => set("allowContact", e.target.checked)} />
          <span>Можно связаться со мной по этому отзыву</span>
        </label>
        {captcha.forcedShown ? (
          <SmartCaptchaWidget
            active
            onToken={(token) => {
              setCaptcha((c) => ({ ...c, token }));
              setError("");
            }}
            onError={(text) => setError(text)}
          />
        ) : null}
        {error ? (
          <p className="vl-settings-error" role="alert" data-line="error" data-block="feedback">
            {error}
          </p>
        ) : null}
        <div className="vl-settings-actions">
          <button type="button" name="feedback-close" onClick={onClose}>
            Закрыть
          </button>
          <button type="submit" name="feedback-send" className="vl-button-primary" disabled={sending}>
            {sending ? "Отправляем..." : "Отправить"}
          </button>
        </div>
      </form>
    </div>
  );
}

export function FeedbackThanks({ onClose }: { onClose: () => void }) {
  return (
    <div className="vl-settings-modal" role="dialog" aria-modal="true" data-dialog="feedback-thanks">
      <div className="vl-settings-modal-card">
        <h2>Спасибо! Ваш отзыв отправлен</h2>
        <p>Мы читаем каждый отзыв</p>
        <div className="vl-settings-actions">
          <button type="button" name="feedback-thanks-close" className="vl-button-primary" onClick={onClose}>
            Закрыть
          </button>
        </div>
      </div>
    </div>
  );
}

const localTime = (iso: string) => {
  const time = Date.parse(iso);
  return Number.isFinite(time) ? new Date(time).toLocaleString() : iso;
};

// The inbox shows the latest 50 entries.
const INBOX_LIMIT = 50;

export function FeedbackInbox({ caller, onClose }: { caller: RouteCaller; onClose: () => void }) {
  const [entries, setEntries] = useState<FeedbackEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const load = useCallback(() => {
    setLoading(true);
    setError("");
    caller("feedbackAdminInbox", { query: { limit: INBOX_LIMIT } }).then(
      (answer) => {
        setEntries(parseFeedbackInbox(answer));
        setLoading(false);
      },
      () => {
        setError("Не удалось загрузить входящие отзывы");
        setLoading(false);
      },
    );
  }, [caller]);
  useEffect(load, [load]);

  return (
    <div className="vl-settings-modal" role="dialog" aria-modal="true" data-dialog="feedback-inbox">
      <div className="vl-settings-modal-card">
        <h2>Входящие отзывы</h2>
        <p>Мини-интерфейс для раннего просмотра входящей обратной связи.</p>
        <div className="vl-settings-actions">
          <button type="button" name="feedback-inbox-refresh" disabled={loading} onClick={load}>
            Обновить
          </button>
          <button type="button" name="feedback-inbox-close" onClick={onClose}>
            Закрыть
          </button>
        </div>
        {loading ? <p>Загружаем отзывы...</p> : null}
        {!loading && error ? <p className="vl-settings-error">{error}</p> : null}
        {!loading && !error && entries.length === 0 ? <p>Отзывов пока нет</p> : null}
        {!loading && !error
          ? entries.map((entry) => {
              const lines = feedbackEntryLines(entry, localTime);
              return (
                <article key={entry.id} className="vl-settings-card" data-feedback={entry.id}>
                  <strong>{entry.topic}</strong>
                  <span>{lines.author}</span>
                  <span>{lines.where}</span>
                  <span>{lines.client.join(" · ")}</span>
                  <p>{entry.message}</p>
                  <span>{lines.contact.join(" · ")}</span>
                </article>
              );
            })
          : null}
      </div>
    </div>
  );
}
