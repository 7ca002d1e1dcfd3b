// Registration inside the desktop program: the public registration page is
// opened in the system browser once per visit, and again on the button.
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";

import { LegalFooter } from "../../ui/legal/LegalFooter";
import { openOutside, publicOrigin } from "../../platform/deviceKind";

export function ExternalRegistration() {
  const navigate = useNavigate();
  const [tried, setTried] = useState(false);
  const openedOnce = useRef(false);

  const open = () => {
    setTried(true);
    void openOutside(`${publicOrigin()}/register`).catch(() => {});
  };

  useEffect(() => {
    if (openedOnce.current) return;
    openedOnce.current = true;
    open();
  }, []);

  return (
    <main className="vl-auth-page" data-screen="register" data-mode="desktop">
      <section className="vl-auth-card">
        <p className="vl-auth-eyebrow">Velmora</p>
        <h1 className="vl-auth-title">Создание аккаунта перенесено во внешний браузер</h1>
        <p className="vl-auth-text">
          {tried
            ? "Мы уже попытались открыть страницу регистрации в вашем браузере."
            : "Нажмите кнопку ниже, чтобы открыть страницу регистрации в браузере."}
        </p>
        <div className="vl-auth-actions">
          <button type="button" className="vl-button-primary" name="open-registration" onClick={open}>
            Открыть регистрацию
          </button>
          <button type="button" name="back-to-login" onClick={() => navigate("/login", { replace: true })}>
            Вернуться ко входу
          </button>
        </div>
      </section>
      <LegalFooter />
    </main>
  );
}
