// The sign-out confirmation with the client's and the service's versions.
import { useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";

import type { RouteCaller } from "../../../service/api/client";
import { useAuth } from "../../../service/session/authContext";
import { CLIENT_BUILD, backendVersionOf, signOutFooter } from "../settingsWindow";

export function SignOutDialog({ caller, onCancel }: { caller: RouteCaller; onCancel: () => void }) {
  const { logout } = useAuth();
  const navigate = useNavigate();
  const [backend, setBackend] = useState<string | null>(null);
  const [leaving, setLeaving] = useState(false);

  useEffect(() => {
    let live = true;
    caller("health").then(
      (health) => live && setBackend(backendVersionOf(health)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [caller]);

  const confirm = () => {
    setLeaving(true);
    logout();
    navigate("/login", { replace: true });
  };

  return (
    <div className="vl-settings-modal" role="dialog" aria-modal="true" aria-labelledby="vl-signout-title">
      <div className="vl-settings-modal-card">
        <h2 id="vl-signout-title">Выйти из аккаунта?</h2>
        <p>Вы действительно хотите выйти? Активная сессия на этом устройстве будет завершена.</p>
        <div className="vl-settings-actions">
          <button type="button" name="sign-out-cancel" onClick={onCancel}>
            Отмена
          </button>
          <button type="button" name="sign-out-confirm" className="vl-button-primary" disabled={leaving} onClick={confirm}>
            {leaving ? "Выходим..." : "Да, выйти"}
          </button>
        </div>
        <p className="vl-settings-hint">{signOutFooter(CLIENT_BUILD.version, null, backend)}</p>
      </div>
    </div>
  );
}
