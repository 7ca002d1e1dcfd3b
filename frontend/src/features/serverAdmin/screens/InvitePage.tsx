// "/invites/:code" and "/invites": one invitation to a server, its rules and
// application questions, and the join (or the application) with the
// service's captcha. Open to signed-out users, who are sent to sign in.
import { useEffect, useState } from "react";
import { useLocation, useNavigate, useParams } from "react-router-dom";

import { runInvisibleCaptcha } from "../../../service/api/captcha";
import { SmartCaptchaWidget } from "../../../ui/SmartCaptchaWidget";
import { applyAppTheme, readStoredAppTheme } from "../../../ui/theme/appTheme";
import { deviceKind } from "../../../platform/deviceKind";
import { useAuth } from "../../../service/session/authContext";
import { Avatar } from "../../../ui/avatar/Avatar";
import { adminCaller } from "../api";
import { joinByInvite, type CaptchaState } from "../flows";
import {
  INVITE_EXPIRED_TEXT,
  INVITE_FULL_TEXT,
  NO_LIMIT_TEXT,
  isInviteExpired,
  isInviteFull,
  leaveInvitePage,
  parseInvitePreview,
  questionKindLabel,
  rulesRequired,
  serverLandingRoute,
  usesText,
  type InvitePreview,
} from "../invites";
import { errorText, ruTime } from "./common";
import "../../../ui/admin/admin.css";
import { emitPageEvent } from "../../../service/pageEvents";

type Load = { kind: "loading" } | { kind: "failed"; message: string } | { kind: "ready"; preview: InvitePreview };

export function InvitePage() {
  const code = (useParams().code ?? "").trim();
  const { user, isInitializing } = useAuth();
  const navigate = useNavigate();
  const location = useLocation();
  const [load, setLoad] = useState<Load>(code ? { kind: "loading" } : { kind: "failed", message: "" });
  const [rulesAccepted, setRulesAccepted] = useState(false);
  const [chosen, setChosen] = useState<Record<string, number | undefined>>({});
  const [typed, setTyped] = useState<Record<string, string | undefined>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [captcha, setCaptcha] = useState<CaptchaState>({ token: null, forcedShown: false });
  const [applied, setApplied] = useState(false);

  // The invitation is shown in the dark theme; the stored theme returns after.
  useEffect(() => {
    applyAppTheme("dark");
    return () => applyAppTheme(readStoredAppTheme());
  }, []);

  useEffect(() => {
    if (!code) {
      setLoad({ kind: "failed", message: "" });
      return;
    }
    let live = true;
    setLoad({ kind: "loading" });
    adminCaller("invitePreview", { params: { code } }).then(
      (answer) => live && setLoad({ kind: "ready", preview: parseInvitePreview(answer) }),
      (err) => live && setLoad({ kind: "failed", message: errorText(err, "") }),
    );
    return () => {
      live = false;
    };
  }, [code]);

  const here = `${location.pathname}${location.search}`;
  const leave = () =>
    leaveInvitePage((location.state as { returnTo?: unknown } | null)?.returnTo, {
      isDesktop: deviceKind() === "desktop",
      currentPathAndQuery: here,
      navigate: (path, options) => navigate(path, options),
      closeWindow: () => window.close(),
    });

  if (load.kind === "loading") {
    return (
      <main className="vl-invite" data-screen="invite" data-state="loading">
        <p>Загрузка данных приглашения…</p>
      </main>
    );
  }
  if (load.kind === "failed") {
    return (
      <main className="vl-invite" data-screen="invite" data-state="invalid">
        <h1>{code ? "Недействительное приглашение" : "Недействительный код приглашения"}</h1>
        {code ? <p>{load.message || "Недействительный код приглашения"}</p> : null}
      </main>
    );
  }

  const { preview } = load;
  const now = Date.now();
  const expired = isInviteExpired(preview.invite.expiresAt, now);
  const full = isInviteFull(preview.invite);
  const applying = preview.access.mode === "application";
  const serverName = preview.server.name || "Velmora";
  const showRules = rulesRequired(preview.access);
  const limited = preview.invite.maxUses !== null && preview.invite.maxUses > 0;

  const join = async () => {
    setBusy(true);
    setError("");
    const result = await joinByInvite(adminCaller, { code, preview, rulesAccepted, chosen, typed, now: Date.now() }, captcha, runInvisibleCaptcha);
    if (!result.ok) {
      setBusy(false);
      setError(result.error);
      setCaptcha(result.captcha);
      return;
    }
    if (result.kind === "applied") {
      setBusy(false);
      setApplied(true);
      return;
    }
    emitPageEvent("serversChanged");
    const target = await serverLandingRoute(result.answer, { call: adminCaller });
    setBusy(false);
    navigate(target, { replace: true });
  };

  return (
    <main className="vl-invite" data-screen="invite" data-state="ready" data-full={full} data-expired={expired}>
      <div className="vl-invite-card">
        <p className="vl-admin-hint">Приглашение на сервер</p>
        <h1 data-invite-server>{serverName}</h1>
        {preview.server.tag ? <p className="vl-admin-hint">@{preview.server.tag}</p> : null}
        <div className="vl-admin-item">
          <Avatar url={preview.server.logoUrl} name={serverName} initials={serverName.slice(0, 2).toUpperCase()} className="vl-admin-avatar" />
          <span className="vl-admin-grow">
            <strong>{serverName}</strong> {preview.server.tag ? <span>{preview.server.tag}</span> : null}
            <span className="vl-admin-hint"> {limited ? `Использований: ${usesText(preview.invite)}` : "Без лимита на количество участников"}</span>
          </span>
          <span className="vl-admin-badge">Открыт</span>
        </div>
        {preview.access.ageGate ? <p className="vl-admin-hint">На сервере действует возрастное ограничение: при вступлении учитывается дата рождения.</p> : null}
        {showRules ? (
          <div className="vl-invite-rules">
            <pre>{preview.access.rulesText}</pre>
            <label className="vl-admin-switch">
              <input type="checkbox" name="accept-rules" checked={rulesAccepted} onChange={(e) => setRulesAccepted(e.target.checked)} />
              Я ознакомился и обязуюсь соблюдать правила сервера.
            </label>
          </div>
        ) : null}
        <dl className="vl-invite-facts">
          <dt>Срок действия</dt>
          <dd>{preview.invite.expiresAt ? ruTime(preview.invite.expiresAt) : NO_LIMIT_TEXT}</dd>
          <dt>Лимит вступлений</dt>
          <dd>{limited ? usesText(preview.invite) : NO_LIMIT_TEXT}</dd>
        </dl>
        {full ? <p className="vl-admin-error" data-invite-full>{INVITE_FULL_TEXT}</p> : null}
        {expired ? <p className="vl-admin-error" data-invite-expired>{INVITE_EXPIRED_TEXT}</p> : null}
        {applying && preview.access.questions.length > 0 ? (
          <div className="vl-invite-questions">
            {preview.access.questions.map((q) => (
              <div key={q.id} className="vl-admin-question">
                <strong>{q.prompt}</strong> <span className="vl-admin-hint">{questionKindLabel(q.kind)}</span>
                {q.kind === "single_choice" ? (
                  q.options.map((option, index) => (
                    <button key={index} type="button" aria-pressed={chosen[q.id] === index} onClick={() => setChosen((c) => ({ ...c, [q.id]: index }))}>
                      {option}
                      {chosen[q.id] === index ? " • Выбрано" : ""}
                    </button>
                  ))
                ) : (
                  <textarea name={`answer-${q.id}`} rows={q.kind === "long_text" ? 5 : 3} value={typed[q.id] ?? ""} onChange={(e) => setTyped((t) => ({ ...t, [q.id]: e.target.value }))} />
                )}
              </div>
            ))}
          </div>
        ) : null}
        {captcha.forcedShown ? (
          <SmartCaptchaWidget
            active
            onToken={(token) => setCaptcha((c) => ({ ...c, token }))}
            onError={(text) => setError(text)}
          />
        ) : null}
        {error ? (
          <p className="vl-admin-error" data-line="error" data-block="invite" role="alert">
            {error}
          </p>
        ) : null}
        {/* Until the session is known, a signed-in user is not asked to sign in. */}
        {isInitializing ? null : user ? (
          <div className="vl-admin-actions">
            <button type="button" name="invite-decline" onClick={leave}>
              Отклонить
            </button>
            <button type="button" name="invite-join" className="vl-admin-primary" disabled={busy || expired || full} onClick={join}>
              {applying ? (busy ? "Отправляем…" : "Подать заявку") : busy ? "Принимаем…" : "Принять приглашение"}
            </button>
          </div>
        ) : (
          <div>
            <p>Чтобы принять приглашение, необходимо авторизоваться или зарегистрироваться, а затем снова открыть ссылку.</p>
            <div className="vl-admin-actions">
              <button type="button" name="invite-login" onClick={() => navigate("/login", { state: { returnTo: here } })}>
                Войти
              </button>
              <button type="button" name="invite-register" onClick={() => navigate("/register", { state: { returnTo: here } })}>
                Регистрация
              </button>
            </div>
          </div>
        )}
        <p className="vl-admin-hint">Код приглашения: {code}</p>
      </div>
      {applied ? (
        <div className="vl-admin-backdrop">
          <div className="vl-admin-dialog" role="dialog" data-dialog="applied">
            <h3>Заявка отправлена</h3>
            <p className="vl-admin-hint">Команда сервера получит ваши ответы и сможет рассмотреть вступление.</p>
            <p>Ваша заявка успешно отправлена и сейчас ожидает одобрения.</p>
            <button type="button" name="applied-ok" onClick={leave}>
              Понятно
            </button>
          </div>
        </div>
      ) : null}
    </main>
  );
}
