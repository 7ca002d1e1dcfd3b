// The bar that offers a newer version of the desktop program: download it,
// then restart into the installer.
import { useEffect, useState } from "react";

import { adapters } from "../../platform/runtime";
import type { UpdateState } from "../../platform/types";
import { compareVersions } from "./versions";

type Props = { state: UpdateState; setState: (state: UpdateState) => void };

export function shouldShowBanner(state: UpdateState, dismissedVersion: string): boolean {
  if (!state.enabled) return false;
  if (!(state.updateAvailable || state.downloading || state.downloaded || state.restartPending)) return false;
  const latest = String(state.latestVersion ?? "").trim();
  const current = String(state.currentVersion ?? "").trim();
  if (latest === dismissedVersion && dismissedVersion !== "") return false;
  if (current && latest && compareVersions(current, latest) >= 0) return false;
  return true;
}

function failureText(err: unknown, fallback: string): string {
  const message = err instanceof Error ? err.message.trim() : String(err ?? "").trim();
  return message || fallback;
}

export function UpdateBanner({ state, setState }: Props) {
  const [dismissed, setDismissed] = useState("");
  const [error, setError] = useState("");
  const latest = String(state.latestVersion ?? "").trim();
  const current = String(state.currentVersion ?? "").trim();

  useEffect(() => {
    if (latest && dismissed && latest !== dismissed) setDismissed("");
  }, [latest, dismissed]);

  if (!shouldShowBanner(state, dismissed)) return null;

  const title = state.downloaded
    ? "Обновление готово к установке"
    : state.downloading
      ? "Загрузка обновления"
      : "Доступно обновление";
  // The updater holds a restart back while a call or a stream is live.
  const waitsForCall = state.downloaded && state.restartPending && state.communicationBusy;
  const description = waitsForCall
    ? "Обновление установится после завершения звонка или трансляции."
    : state.downloaded
    ? "Приложение закроется, установит обновление и затем запустится снова."
    : state.downloading
      ? `Загружаем версию ${latest || "обновления"}.`
      : `Найдена новая версия${latest ? ` ${latest}` : ""}.`;
  const copy =
    [error, state.lastError, description, state.notes].find((t) => String(t ?? "").trim() !== "") ??
    "Для этой сборки включена проверка обновлений.";
  const meta = [current && `Текущая версия: ${current}`, latest && `Новая версия: ${latest}`].filter(Boolean).join("  ");

  const onPrimary = async () => {
    setError("");
    const updater = adapters().updaterAdapter;
    const restarting = state.downloaded;
    try {
      setState(await (restarting ? updater.restartAndUpdate() : updater.download()));
    } catch (err) {
      const text = failureText(
        err,
        restarting ? "Не удалось запустить установку обновления." : "Не удалось скачать обновление.",
      );
      setError(text);
      try {
        const fresh = await updater.getState();
        setState({ ...fresh, lastError: fresh.lastError || text });
      } catch {
        setState({ ...state, lastError: text });
      }
    }
  };

  return (
    <div className="vl-desktop-update-banner" role="status">
      <div className="vl-desktop-update-text">
        <strong className="vl-desktop-update-title">{title}</strong>
        <span className="vl-desktop-update-copy">{copy}</span>
        {meta ? <span className="vl-desktop-update-meta">{meta}</span> : null}
      </div>
      <button
        type="button"
        className="vl-desktop-update-primary"
        disabled={state.downloading || state.checking}
        onClick={() => void onPrimary()}
      >
        {state.downloaded ? "Обновить" : "Загрузить"}
      </button>
      <button
        type="button"
        className="vl-desktop-update-secondary"
        disabled={state.downloading}
        onClick={() => {
          if (latest) setDismissed(latest);
        }}
      >
        Позже
      </button>
    </div>
  );
}
