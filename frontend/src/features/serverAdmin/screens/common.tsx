// Pieces the server settings sections and the invite page share: the notice
// that clears itself, times in the Russian form, the permission gate and the
// clipboard.
import { useCallback, useEffect, useRef, useState } from "react";

import { diagnostic } from "../../../platform/diagnostics";
import type { UnavailableDeps } from "../../../service/serverUnavailable";
import { NOTICE_MS } from "../members";
import { permissionGateText } from "../serverWindow";

// A success line that disappears after ms.
export function useNotice(ms = NOTICE_MS): [string, (text: string) => void] {
  const [text, setText] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const show = useCallback(
    (next: string) => {
      if (timer.current) clearTimeout(timer.current);
      setText(next);
      if (next) timer.current = setTimeout(() => setText(""), ms);
    },
    [ms],
  );
  return [text, show];
}

export function ruTime(value: string | null | undefined): string {
  if (!value) return "";
  const t = Date.parse(value);
  return Number.isNaN(t) ? value : new Date(t).toLocaleString("ru-RU");
}

export function errorText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message.trim() ? error.message.trim() : fallback;
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export const unavailableDeps: UnavailableDeps = {
  session: {
    getItem: (key) => {
      try {
        return window.sessionStorage.getItem(key);
      } catch {
        return null;
      }
    },
    removeItem: (key) => {
      try {
        window.sessionStorage.removeItem(key);
      } catch {
        // nothing stored to remove
      }
    },
  },
  events: window,
  log: (level, message, context, data) => diagnostic(level, context, message, data),
};

export function SectionPermissionGate({ title, permission }: { title: string; permission?: string }) {
  return (
    <section className="vl-admin-section" data-gate="permission">
      <h2>{title}</h2>
      <p className="vl-admin-hint">Этот раздел доступен только пользователям с нужными правами.</p>
      <div className="vl-admin-gate">
        <strong>Раздел недоступен</strong>
        <p>{permissionGateText(permission)}</p>
      </div>
    </section>
  );
}

export function Line({ kind, block, text }: { kind: "error" | "success"; block: string; text: string }) {
  if (!text) return null;
  return (
    <p className={kind === "error" ? "vl-admin-error" : "vl-admin-success"} data-line={kind} data-block={block} role={kind === "error" ? "alert" : "status"}>
      {text}
    </p>
  );
}

export const DISCARD_QUESTION_TEXT = "Закрыть без сохранения? Изменения будут потеряны.";

// A modal card. A click beside it closes it, except while its request runs
// (busy: the answer must still have somewhere to show) and, for an edited
// form (dirty), only after the user agrees to lose the changes.
export function Dialog({
  title,
  text,
  children,
  onClose,
  name,
  busy = false,
  dirty = false,
}: {
  title: string;
  text?: string;
  children: React.ReactNode;
  onClose?: () => void;
  name: string;
  busy?: boolean;
  dirty?: boolean;
}) {
  const [asking, setAsking] = useState(false);
  const besides = () => {
    if (busy || !onClose) return;
    if (dirty) setAsking(true);
    else onClose();
  };
  return (
    <div className="vl-admin-backdrop" onClick={besides} role="presentation">
      <div className="vl-admin-dialog" role="dialog" aria-label={title} data-dialog={name} aria-busy={busy} onClick={(e) => e.stopPropagation()}>
        <h3>{title}</h3>
        {text ? <p className="vl-admin-hint">{text}</p> : null}
        {children}
        {asking ? (
          <div className="vl-admin-discard" data-discard-question>
            <p>{DISCARD_QUESTION_TEXT}</p>
            <div className="vl-admin-actions">
              <button type="button" name="discard-keep" onClick={() => setAsking(false)}>
                Продолжить редактирование
              </button>
              <button type="button" name="discard-confirm" className="vl-admin-danger" onClick={onClose}>
                Закрыть без сохранения
              </button>
            </div>
          </div>
        ) : null}
      </div>
    </div>
  );
}

export const NARROW_QUERY = "(max-width: 767px)";

export function useNarrow(): boolean {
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
