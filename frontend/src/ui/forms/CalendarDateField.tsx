// A field for one local calendar date ("YYYY-MM-DD") with a month pop-up.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";

import { formatCalendarDate, parseCalendarDate } from "../../lib/calendarDate";
import { MONTH_NAMES, WEEKDAY_NAMES, displayDate, isOutside, monthGrid, moveDay } from "./calendar";

export type CalendarDateFieldProps = {
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  earliest?: string;
  latest?: string;
  firstYear?: number;
  lastYear?: number;
  clearLabel?: string;
  applyLabel?: string;
  emptyHint?: string;
  id?: string;
};

const POPUP_ROOM = 430;
const GAP = 6;

type Placement = { left: number; top?: number; bottom?: number; width: number };

function placementFor(field: HTMLElement): Placement {
  const rect = field.getBoundingClientRect();
  const width = Math.min(360, Math.max(300, Math.max(rect.width, 320)));
  const below = window.innerHeight - rect.bottom;
  const left = Math.max(0, Math.min(rect.left, window.innerWidth - width));
  if (below < POPUP_ROOM && rect.top > below) return { left, bottom: window.innerHeight - rect.top + GAP, width };
  return { left, top: rect.bottom + GAP, width };
}

export function CalendarDateField({
  value,
  onChange,
  placeholder = "Выберите дату",
  earliest,
  latest,
  firstYear,
  lastYear,
  clearLabel = "Очистить",
  applyLabel = "Применить",
  emptyHint = "Дата не выбрана.",
  id,
}: CalendarDateFieldProps) {
  const fieldRef = useRef<HTMLButtonElement>(null);
  const popupRef = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [picked, setPicked] = useState("");
  const [view, setView] = useState({ year: 0, month0: 0 });
  const [placement, setPlacement] = useState<Placement | null>(null);

  const today = new Date();
  const todayValue = formatCalendarDate(today);
  const startYear = firstYear ?? (parseCalendarDate(earliest ?? "")?.year ?? 1900);
  const endYear = lastYear ?? (parseCalendarDate(latest ?? "")?.year ?? today.getFullYear() + 5);

  const openPopup = () => {
    const shown = parseCalendarDate(value) ?? parseCalendarDate(latest ?? "");
    setView(shown ? { year: shown.year, month0: shown.month - 1 } : { year: today.getFullYear(), month0: today.getMonth() });
    setPicked(parseCalendarDate(value) ? value : "");
    setOpen(true);
  };
  const close = useCallback(() => setOpen(false), []);

  const place = useCallback(() => {
    if (fieldRef.current) setPlacement(placementFor(fieldRef.current));
  }, []);

  useLayoutEffect(() => {
    if (open) place();
  }, [open, place]);

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    const onPress = (event: PointerEvent) => {
      const target = event.target as Element | null;
      if (!target) return;
      if (fieldRef.current?.contains(target) || popupRef.current?.contains(target)) return;
      if (target.closest?.("[data-floating-menu]")) return;
      close();
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPress, true);
    window.addEventListener("scroll", place, true);
    window.addEventListener("resize", place);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPress, true);
      window.removeEventListener("scroll", place, true);
      window.removeEventListener("resize", place);
    };
  }, [open, close, place]);

  const changeView = (year: number, month0: number) => {
    setView({ year, month0 });
    if (picked) setPicked(moveDay(picked, year, month0));
  };
  const step = (delta: number) => {
    const d = new Date(view.year, view.month0 + delta, 1);
    changeView(d.getFullYear(), d.getMonth());
  };

  const years: number[] = [];
  for (let y = startYear; y <= endYear; y++) years.push(y);

  const popup =
    open && placement
      ? createPortal(
          <div
            ref={popupRef}
            className="vl-calendar-popup"
            role="dialog"
            style={{ position: "fixed", left: placement.left, top: placement.top, bottom: placement.bottom, width: placement.width }}
          >
            <div className="vl-calendar-head">
              <button type="button" className="vl-calendar-step" aria-label="Предыдущий месяц" onClick={() => step(-1)}>
                ‹
              </button>
              <select
                className="vl-calendar-month"
                value={view.month0}
                onChange={(e) => changeView(view.year, Number(e.target.value))}
              >
                {MONTH_NAMES.map((name, i) => (
                  <option key={name} value={i}>
                    {name}
                  </option>
                ))}
              </select>
              <select
                className="vl-calendar-year"
                value={view.year}
                onChange={(e) => changeView(Number(e.target.value), view.month0)}
              >
                {years.map((y) => (
                  <option key={y} value={y}>
                    {y}
                  </option>
                ))}
              </select>
              <button type="button" className="vl-calendar-step" aria-label="Следующий месяц" onClick={() => step(1)}>
                ›
              </button>
            </div>
            <div className="vl-calendar-grid">
              {WEEKDAY_NAMES.map((name) => (
                <span key={name} className="vl-calendar-weekday">
                  {name}
                </span>
              ))}
              {monthGrid(view.year, view.month0).map((cell) => (
                <button
                  key={cell.value}
                  type="button"
                  className="vl-calendar-day"
                  data-value={cell.value}
                  data-outside-month={cell.inMonth ? undefined : "true"}
                  data-today={cell.value === todayValue ? "true" : undefined}
                  data-picked={cell.value === picked ? "true" : undefined}
                  disabled={isOutside(cell.value, earliest, latest)}
                  onClick={() => setPicked(cell.value)}
                >
                  {cell.day}
                </button>
              ))}
            </div>
            <p className="vl-calendar-picked">{picked ? `Выбрано: ${displayDate(picked)}` : emptyHint}</p>
            <div className="vl-calendar-actions">
              <button
                type="button"
                onClick={() => {
                  onChange("");
                  close();
                }}
              >
                {clearLabel}
              </button>
              <button type="button" onClick={close}>
                Отмена
              </button>
              <button
                type="button"
                className="vl-button-primary"
                disabled={!picked}
                onClick={() => {
                  onChange(picked);
                  close();
                }}
              >
                {applyLabel}
              </button>
            </div>
          </div>,
          document.body,
        )
      : null;

  const shown = displayDate(value);
  return (
    <>
      <button
        ref={fieldRef}
        id={id}
        type="button"
        className="vl-input vl-calendar-field"
        data-empty={shown ? undefined : "true"}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => (open ? close() : openPopup())}
      >
        {shown || placeholder}
      </button>
      {popup}
    </>
  );
}

// The birth-date field: years from 1900 to this one, nothing after today.
export function BirthDateField(props: Pick<CalendarDateFieldProps, "value" | "onChange" | "id">) {
  const now = new Date();
  return (
    <CalendarDateField
      {...props}
      firstYear={1900}
      lastYear={now.getFullYear()}
      latest={formatCalendarDate(now)}
      placeholder="Выберите дату рождения"
      emptyHint="Ваша дата рождения"
    />
  );
}
