// The user settings window at "/settings": the section list on the left, the
// open section on the right, the close button back to where the user came
// from, and the sign-out.
import { useEffect, useMemo, useState } from "react";
import { useLocation, useNavigate, useSearchParams } from "react-router-dom";

import { useAuth } from "../../auth/AuthProvider";
import { settingsCaller } from "../api";
import {
  DEFAULT_SECTION,
  RETURN_TO_KEY,
  closeTarget,
  loadStaffFlag,
  sectionFromQuery,
  visibleSections,
  windowTitle,
  type SettingsSection,
} from "../settingsWindow";
import { PrivacyTab } from "./PrivacyTab";
import { ProfileTab } from "./ProfileTab";
import { SecurityTab } from "./SecurityTab";
import { SignOutDialog } from "./SignOutDialog";
import "./settings.css";

function storedReturnPath(): string | null {
  try {
    return window.sessionStorage.getItem(RETURN_TO_KEY);
  } catch {
    return null;
  }
}

export function SettingsWindow() {
  const { user, refreshMe } = useAuth();
  const [query] = useSearchParams();
  const location = useLocation();
  const navigate = useNavigate();
  const caller = useMemo(() => settingsCaller(refreshMe), [refreshMe]);
  const [chosen, setChosen] = useState<SettingsSection>(() => sectionFromQuery(query) ?? DEFAULT_SECTION);
  const [staff, setStaff] = useState(false);
  const [signingOut, setSigningOut] = useState(false);

  const queried = sectionFromQuery(query);
  useEffect(() => {
    if (queried) setChosen(queried);
  }, [queried]);

  const userId = user?.id ?? null;
  useEffect(() => {
    let live = true;
    setStaff(false);
    void loadStaffFlag(caller, userId).then((allowed) => live && setStaff(allowed));
    return () => {
      live = false;
    };
  }, [caller, userId]);

  const stateFrom = (location.state as { from?: unknown } | null)?.from;
  const close = () => {
    const target = closeTarget(stateFrom, storedReturnPath());
    if (target) navigate(target, { replace: true });
    else navigate(-1);
  };

  const title = windowTitle(chosen, staff);
  return (
    <main className="vl-settings" data-screen="settings" data-section={chosen}>
      <nav className="vl-settings-nav" aria-label="Настройки">
        {visibleSections(staff).map(({ id, label }) => (
          <button
            key={id}
            type="button"
            name={`tab-${id}`}
            className={id === chosen ? "vl-settings-tab is-active" : "vl-settings-tab"}
            aria-current={id === chosen ? "page" : undefined}
            onClick={() => setChosen(id)}
          >
            {label}
          </button>
        ))}
        <button type="button" name="sign-out" className="vl-settings-tab vl-settings-signout" onClick={() => setSigningOut(true)}>
          Выйти
        </button>
      </nav>
      <section className="vl-settings-panel" aria-labelledby="vl-settings-title">
        <header className="vl-settings-header">
          <h1 id="vl-settings-title" data-title>
            {title}
          </h1>
          <button type="button" name="close" className="vl-settings-close" onClick={close}>
            Закрыть
          </button>
        </header>
        {chosen === "profile" && <ProfileTab caller={caller} />}
        {chosen === "privacy" && <PrivacyTab caller={caller} />}
        {chosen === "security" && <SecurityTab caller={caller} />}
      </section>
      {signingOut && <SignOutDialog caller={caller} onCancel={() => setSigningOut(false)} />}
    </main>
  );
}
