// "/hub/:hubId/settings/*": the settings window of one server. It opens for
// the owner or a holder of a server management right, lists the sections,
// shows the chosen one, returns to where the user came from and deletes the
// server for its owner.
import { useEffect, useMemo, useState } from "react";
import { useLocation, useNavigate, useParams } from "react-router-dom";

import { useAuth } from "../../../service/session/authContext";
import { SubscriptionSectionSlot } from "../../../ui/slots/billingSlots";
import { serverDetails, adminCaller } from "../api";
import { serverSections, settingsReturnPath, mayCreateInvites } from "../serverWindow";
import { deleteServer, loadSettingsWindow, type WindowLoad, type WindowServer } from "../windowFlows";
import { AccessSection } from "./AccessSection";
import { BansSection } from "./BansSection";
import { Dialog, unavailableDeps, useNarrow } from "./common";
import { InvitesSection } from "./InvitesSection";
import { MembersSection } from "./MembersSection";
import { OverviewSection } from "./OverviewSection";
import { RolesSection } from "./RolesSection";
import "../../../ui/admin/admin.css";

function sessionStore() {
  try {
    return window.sessionStorage;
  } catch {
    const memory = new Map<string, string>();
    return { getItem: (k: string) => memory.get(k) ?? null, setItem: (k: string, v: string) => void memory.set(k, v) };
  }
}

export function ServerSettingsWindow() {
  const params = useParams();
  const hubId = params.hubId ?? "";
  const section = (params["*"] ?? "").replace(/\/+$/, "");
  const { user } = useAuth();
  const navigate = useNavigate();
  const location = useLocation();
  const narrow = useNarrow();
  const [load, setLoad] = useState<WindowLoad | { kind: "loading" }>({ kind: "loading" });
  const [deleting, setDeleting] = useState(false);

  // On a narrow screen the bare settings path shows the section list; the
  // overview there is an entry of its own, marked in the history state, so
  // going back through the history finds the list again.
  const { overview: overviewMark, ...baseState } = (location.state as { from?: unknown; overview?: unknown } | null) ?? {};
  const overviewOpen = overviewMark === true;
  const stateFrom = baseState.from;
  const returnPath = useMemo(() => settingsReturnPath(stateFrom, hubId || null, sessionStore()), [stateFrom, hubId]);

  const userId = user?.id;
  useEffect(() => {
    let live = true;
    setLoad({ kind: "loading" });
    void loadSettingsWindow(serverDetails, hubId, user, unavailableDeps).then((result) => live && setLoad(result));
    return () => {
      live = false;
    };
    // the user record changes identity on refreshes; its id is what matters
  }, [hubId, userId]);

  if (load.kind === "invalid" || load.kind === "failed") {
    return (
      <main className="vl-admin-window vl-admin-centre" data-screen="server-settings" data-state="not-found">
        <h1>Сервер не найден</h1>
        <p className="vl-admin-hint">hubId: {hubId}</p>
        {load.kind === "failed" ? <p className="vl-admin-error">{load.message || "Не удалось загрузить сервер"}</p> : null}
        <button type="button" name="back-to-hub" onClick={() => navigate("/hub")}>
          Вернуться
        </button>
      </main>
    );
  }
  if (load.kind === "loading") {
    return (
      <main className="vl-admin-window vl-admin-centre" data-screen="server-settings" data-state="loading">
        <h1>Загрузка…</h1>
        <p className="vl-admin-hint">Получаем данные сервера</p>
      </main>
    );
  }
  if (load.kind === "denied") {
    return (
      <main className="vl-admin-window vl-admin-centre" data-screen="server-settings" data-state="denied">
        <h1>Нет доступа</h1>
        <p className="vl-admin-hint">Настройки сервера доступны владельцу или участнику с серверными правами управления.</p>
        <button type="button" name="back-to-server" onClick={() => navigate(returnPath)}>
          Вернуться в сервер
        </button>
      </main>
    );
  }

  const { server, mask, owner } = load;
  const sections = serverSections(owner, mask);
  const known = sections.some((s) => s.path === section);
  const current = known ? section : "";
  const open = (path: string) => {
    navigate(`/hub/${hubId}/settings${path ? `/${path}` : ""}`, { state: path ? baseState : { ...baseState, overview: true } });
  };
  const backToList = () => navigate(`/hub/${hubId}/settings`, { state: baseState });
  const showList = !narrow || (current === "" && !overviewOpen);
  const showSection = !narrow || !showList;
  const setServer = (next: WindowServer) => setLoad({ ...load, server: next });

  return (
    <main className="vl-admin-window" data-screen="server-settings" data-state="ready" data-section={current || "overview"}>
      {showList ? (
        <nav className="vl-admin-nav" aria-label="Настройки сервера">
          <button type="button" name="settings-back" className="vl-admin-back" onClick={() => navigate(returnPath)}>
            ← Назад
          </button>
          <div className="vl-admin-nav-title">
            <strong data-server-name>{server.name}</strong>
            <span>Настройки сервера</span>
          </div>
          {sections.map(({ path, label }) => (
            <button
              key={path || "overview"}
              type="button"
              name={`section-${path || "overview"}`}
              className={path === current ? "vl-admin-tab is-active" : "vl-admin-tab"}
              aria-current={path === current ? "page" : undefined}
              onClick={() => open(path)}
            >
              {label}
            </button>
          ))}
          <button
            type="button"
            name="delete-server"
            className="vl-admin-tab vl-admin-danger"
            disabled={!owner}
            title={owner ? undefined : "Удалить сервер может только создатель сервера"}
            onClick={() => setDeleting(true)}
          >
            Удалить сервер
          </button>
        </nav>
      ) : null}
      {showSection ? (
        <section className="vl-admin-panel">
          {narrow ? (
            <button type="button" name="to-sections" onClick={backToList}>
              К разделам
            </button>
          ) : null}
          {current === "" && <OverviewSection server={server} onSaved={setServer} />}
          {current === "subscription" && (
            <section className="vl-admin-section" data-section-body="subscription">
              <h2>Подписка</h2>
              <SubscriptionSectionSlot serverId={server.id} />
            </section>
          )}
          {current === "members" && <MembersSection serverId={server.id} mask={mask} owner={owner} />}
          {current === "bans" && <BansSection serverId={server.id} mask={mask} owner={owner} />}
          {current === "roles" && <RolesSection serverId={server.id} mask={mask} owner={owner} />}
          {current === "access" && <AccessSection serverId={server.id} />}
          {current === "invites" && <InvitesSection serverId={server.id} canCreate={mayCreateInvites(owner, mask)} />}
        </section>
      ) : null}
      {deleting ? (
        <DeleteDialog
          serverId={server.id}
          owner={owner}
          onClose={() => setDeleting(false)}
          onDeleted={() => navigate("/hub", { replace: true })}
        />
      ) : null}
    </main>
  );
}

function DeleteDialog({ serverId, owner, onClose, onDeleted }: { serverId: string; owner: boolean; onClose: () => void; onDeleted: () => void }) {
  const [word, setWord] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const confirm = async () => {
    setBusy(true);
    setError("");
    const result = await deleteServer(adminCaller, serverId, owner, word, unavailableDeps);
    setBusy(false);
    if (result.ok) {
      serverDetails.invalidateServerDetails(serverId);
      onDeleted();
    } else if (result.error) setError(result.error);
  };
  const ready = owner && word.trim().toUpperCase() === "УДАЛИТЬ";
  return (
    <Dialog name="delete-server" title="Удалить сервер" text="Подтвердите осознанное удаление сервера контрольным словом." onClose={busy ? undefined : onClose}>
      <ul className="vl-admin-hint">
        <li>Удалить сервер может только его создатель.</li>
        <li>Данные сервера восстановить будет невозможно.</li>
        <li>Оплаченная подписка не возвращается.</li>
      </ul>
      <input name="delete-word" value={word} onChange={(e) => setWord(e.target.value)} placeholder="УДАЛИТЬ" disabled={busy} />
      {error ? <p className="vl-admin-error" data-line="error" data-block="delete">{error}</p> : null}
      <div className="vl-admin-actions">
        <button type="button" name="delete-cancel" onClick={onClose} disabled={busy}>
          Отмена
        </button>
        <button type="button" name="delete-confirm" className="vl-admin-danger" disabled={!ready || busy} onClick={confirm}>
          {busy ? "Удаляем…" : "Удалить сервер"}
        </button>
      </div>
    </Dialog>
  );
}
