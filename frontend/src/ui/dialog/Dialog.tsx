// A modal dialog: closes on Escape, on a press on its backdrop and on its
// close button, and stays mounted briefly after closing for its fade.
import { useEffect, useState, type ReactNode } from "react";

export const DIALOG_UNMOUNT_MS = 180;

export function Dialog(props: { open: boolean; title: string; subtitle?: string; name: string; onClose: () => void; children: ReactNode }) {
  const { open, onClose } = props;
  const [mounted, setMounted] = useState(open);
  useEffect(() => {
    if (open) {
      setMounted(true);
      return;
    }
    const timer = setTimeout(() => setMounted(false), DIALOG_UNMOUNT_MS);
    return () => clearTimeout(timer);
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onClose]);
  if (!mounted) return null;
  return (
    <div
      className={`vl-dialog-backdrop${open ? " is-open" : " is-closing"}`}
      // A closing dialog fades out and takes no more presses or focus.
      inert={!open}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="vl-dialog" role="dialog" aria-modal="true" aria-label={props.title} data-dialog={props.name}>
        <header className="vl-dialog-head">
          <h2>{props.title}</h2>
          {props.subtitle ? <p>{props.subtitle}</p> : null}
          <button type="button" className="vl-dialog-close" aria-label="Закрыть модальное окно" title="Закрыть модальное окно" onClick={onClose}>
            ×
          </button>
        </header>
        <div className="vl-dialog-body">{props.children}</div>
      </div>
    </div>
  );
}
