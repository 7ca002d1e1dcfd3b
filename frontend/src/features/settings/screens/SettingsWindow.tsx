// The user settings window at "/settings": the section list on the left, the
// open section on the right, the close button back to where the user came
// from, and the sign-out.
import { lazy, Suspense, useEffect, useState } from "react";
import { useLocation, useNavigate, useSearchParams } from "react-router-dom";

import { useAuth } from "../../auth";
import { settingsCaller as caller } from "../api";
import {
  DEFAULT_SECTION,
  RETURN_TO_KEY,
  closeTarget,
  loadStaffFlag,
  returnPath,
  sectionFromQuery,
  showsAdminPanel,
  visibleSections,
  windowTitle,
  type SettingsSection,
} from "../settingsWindow";
import { FeedbackForm, FeedbackInbox, FeedbackThanks, type FeedbackDraft } from "./FeedbackPanel";
import { PrivacyTab } from "./PrivacyTab";
import { ProfileTab } from "./ProfileTab";
import { SecurityTab } from "./SecurityTab";
import { SignOutDialog } from "./SignOutDialog";
import "./settings.css";

// The voice and payment sections bring code of their own, fetched when opened.
const VoiceTab = lazy(async () => ({ default: (await import("../../voice/screens/VoiceTab")).VoiceTab }));
const NotificationsTab = lazy(async () => ({ default: (await import("../../voice/screens/VoiceTab")).NotificationsTab }));
const PaymentsTab = lazy(async () => ({ default: (await import("../../billing/screens/PaymentsTab")).PaymentsTab }));
const PlatformAdminPanel = lazy(async () => ({
  default: (await import("../../platformAdmin/screens/PlatformAdminPanel")).PlatformAdminPanel,
}));

function storedReturnPath(): string | null {
  try {
    return window.sessionStorage.getItem(RETURN_TO_KEY);
  } catch {
    return null;
  }
}

const NARROW_QUERY = "(max-width: 767px)";

// Whether the window is narrow enough to show the list and a section in turn.
function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia?.(NARROW_QUERY).matches ?? false);
  useEffect(() => {
    const media = window.matchMedia?.(NARROW_QUERY);
    if (!media) return;
    const update = () => setNarrow(media.matches);
    media.addEventListener("change", update);
    return () => media.removeEventListener("change", update);
  }, []);
  return narrow;
}

export function SettingsWindow() {
  const { user, refreshMe } = useAuth();
  const [query] = useSearchParams();
  const location = useLocation();
  const navigate = useNavigate();
  const [chosen, setChosen] = useState<SettingsSection>(() => sectionFromQuery(query) ?? DEFAULT_SECTION);
  const [staff, setStaff] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const [feedback, setFeedback] = useState<"" | "form" | "thanks" | "inbox">("");
  // Closing the feedback form keeps what was typed until the window goes.
  const [feedbackDraft, setFeedbackDraft] = useState<FeedbackDraft | null>(null);
  const narrow = useNarrow();
  // On a narrow screen: the list until a section is opened.
  const [sectionOpen, setSectionOpen] = useState(() => sectionFromQuery(query) !== null);

  const queried = sectionFromQuery(query);
  useEffect(() => {
    if (!queried) return;
    setChosen(queried);
    setSectionOpen(true);
  }, [queried]);
  const choose = (id: SettingsSection) => {
    setChosen(id);
    setSectionOpen(true);
  };

  const userId = user?.id ?? null;
  useEffect(() => {
    let live = true;
    setStaff(false);
    void loadStaffFlag(caller, userId).then((allowed) => live && setStaff(allowed));
    return () => {
      live = false;
    };
  }, [userId]);

  const stateFrom = (location.state as { from?: unknown } | null)?.from;
  const close = () => {
    const target = closeTarget(stateFrom, storedReturnPath());
    if (target) navigate(target, { replace: true });
    else navigate(-1);
  };

  const title = windowTitle(chosen, staff);
  const page = returnPath(stateFrom, storedReturnPath(), `${location.pathname}${location.search}`);
  return (
    <main className="vl-settings" data-screen="settings" data-section={chosen}>
      {narrow && sectionOpen ? null : (
        <nav className="vl-settings-nav" aria-label="Настройки">
          {visibleSections(staff).map(({ id, label }) => (
            <button
              key={id}
              type="button"
              name={`tab-${id}`}
              className={id === chosen ? "vl-settings-tab is-active" : "vl-settings-tab"}
              aria-current={id === chosen ? "page" : undefined}
              onClick={() => choose(id)}
            >
              {label}
            </button>
          ))}
          <div className="vl-settings-feedback" data-block="feedback-entry">
            <strong>Обратная связь</strong>
            <span>Вы можете ставить отзыв, предложение или завести баг.</span>
            <button type="button" name="feedback-open" onClick={() => setFeedback("form")}>
              Оставить отзыв или предложение
            </button>
            {staff ? (
              <button type="button" name="feedback-inbox-open" onClick={() => setFeedback("inbox")}>
                Входящие отзывы
              </button>
            ) : null}
          </div>
          <button type="button" name="sign-out" className="vl-settings-tab vl-settings-signout" onClick={() => setSigningOut(true)}>
            Выйти
          </button>
        </nav>
      )}
      {narrow && !sectionOpen ? null : (
        <section className="vl-settings-panel" aria-labelledby="vl-settings-title">
          <header className="vl-settings-header">
            {narrow ? (
              <button type="button" name="back-to-sections" onClick={() => setSectionOpen(false)}>
                К разделам
              </button>
            ) : null}
            <h1 id="vl-settings-title" data-title>
              {title}
            </h1>
            <button type="button" name="close" className="vl-settings-close" onClick={close}>
              Закрыть
            </button>
          </header>
          {chosen === "profile" && <ProfileTab caller={caller} refreshMe={refreshMe} />}
          {chosen === "privacy" && <PrivacyTab caller={caller} refreshMe={refreshMe} />}
          {chosen === "security" && <SecurityTab caller={caller} refreshMe={refreshMe} />}
          <Suspense fallback={<p className="vl-settings-hint">Загрузка…</p>}>
            {chosen === "voice" && <VoiceTab />}
            {chosen === "notifications" && <NotificationsTab />}
            {chosen === "subs" && <PaymentsTab />}
          </Suspense>
          {chosen === "admin" && (
            <div className="vl-settings-body" data-tab="admin">
              {showsAdminPanel(chosen, staff) ? (
                <div data-admin-panel>
                  <Suspense fallback={null}>
                    <PlatformAdminPanel />
                  </Suspense>
                </div>
              ) : null}
            </div>
          )}
        </section>
      )}
      {signingOut && <SignOutDialog caller={caller} onCancel={() => setSigningOut(false)} />}
      {feedback === "form" && (
        <FeedbackForm caller={caller} userEmail={typeof user?.email === "string" ? user.email : ""} page={page} draft={feedbackDraft} onDraft={setFeedbackDraft} onSent={() => setFeedback("thanks")} onClose={() => setFeedback("")} />
      )}
      {feedback === "thanks" && <FeedbackThanks onClose={() => setFeedback("")} />}
      {feedback === "inbox" && staff && <FeedbackInbox caller={caller} onClose={() => setFeedback("")} />}
    </main>
  );
}
