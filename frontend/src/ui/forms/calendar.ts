// The month grid of the calendar date field: weeks from Monday, with the
// trailing days of the previous month and the leading days of the next.
import { formatCalendarDate, parseCalendarDate } from "../../lib/calendarDate";

export const MONTH_NAMES = [
  "Январь",
  "Февраль",
  "Март",
  "Апрель",
  "Май",
  "Июнь",
  "Июль",
  "Август",
  "Сентябрь",
  "Октябрь",
  "Ноябрь",
  "Декабрь",
];
export const WEEKDAY_NAMES = ["Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"];

export type CalendarDay = { value: string; day: number; inMonth: boolean };

export function daysInMonth(year: number, month0: number): number {
  return new Date(year, month0 + 1, 0).getDate();
}

export function monthGrid(year: number, month0: number): CalendarDay[] {
  const first = new Date(year, month0, 1);
  const lead = (first.getDay() + 6) % 7; // days before the 1st back to Monday
  const count = daysInMonth(year, month0);
  const cells = Math.ceil((lead + count) / 7) * 7;
  const out: CalendarDay[] = [];
  for (let i = 0; i < cells; i++) {
    const date = new Date(year, month0, 1 - lead + i);
    out.push({ value: formatCalendarDate(date), day: date.getDate(), inMonth: date.getMonth() === month0 });
  }
  return out;
}

// "YYYY-MM-DD" as "DD.MM.YYYY"; empty for an unreadable value.
export function displayDate(value: string): string {
  const d = parseCalendarDate(value);
  if (!d) return "";
  return `${String(d.day).padStart(2, "0")}.${String(d.month).padStart(2, "0")}.${d.year}`;
}

// The same day number in another month, cut to that month's length.
export function moveDay(value: string, year: number, month0: number): string {
  const d = parseCalendarDate(value);
  if (!d) return "";
  const day = Math.min(d.day, daysInMonth(year, month0));
  return formatCalendarDate(new Date(year, month0, day));
}

export function isOutside(value: string, earliest?: string, latest?: string): boolean {
  return (!!earliest && value < earliest) || (!!latest && value > latest);
}
