// The interface theme: stored under "vl:app-theme", "dark" unless "light".
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";

export type AppTheme = "dark" | "light";

const THEME_KEY = "vl:app-theme";

export const APP_THEME_OPTIONS: ReadonlyArray<{ value: AppTheme; label: string; description: string }> = [
  { value: "dark", label: "Основная", description: "Текущий фирменный тёмный стиль интерфейса." },
  { value: "light", label: "Светлая", description: "Светлая версия с бело-серой базой и оранжевыми акцентами.(В доработке)" },
];

export function readStoredAppTheme(): AppTheme {
  try {
    return window.localStorage.getItem(THEME_KEY) === "light" ? "light" : "dark";
  } catch {
    return "dark";
  }
}

export function applyAppTheme(theme: AppTheme) {
  const root = document.documentElement;
  root.setAttribute("data-theme", theme);
  document.body?.setAttribute("data-theme", theme);
  root.style.colorScheme = theme === "light" ? "light" : "dark";
}

export function initializeAppTheme() {
  applyAppTheme(readStoredAppTheme());
}

type ThemeValue = { theme: AppTheme; setTheme: (theme: AppTheme) => void };

const ThemeContext = createContext<ThemeValue | null>(null);

export function AppThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<AppTheme>(readStoredAppTheme);
  const setTheme = useCallback((next: AppTheme) => {
    const value: AppTheme = next === "light" ? "light" : "dark";
    applyAppTheme(value);
    try {
      window.localStorage.setItem(THEME_KEY, value);
    } catch {
      // the theme still applies for this page's life
    }
    setThemeState(value);
  }, []);
  const value = useMemo(() => ({ theme, setTheme }), [theme, setTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useAppTheme(): ThemeValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useAppTheme must be used inside AppThemeProvider");
  return value;
}
