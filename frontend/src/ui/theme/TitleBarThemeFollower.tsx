// Keeps the desktop window's title bar in the interface theme.
import { useEffect } from "react";

import { desktopBridge } from "../../platform/desktopBridge";
import { useAppTheme } from "./appTheme";

export function TitleBarThemeFollower() {
  const { theme } = useAppTheme();
  useEffect(() => {
    document.documentElement.setAttribute("data-desktop-theme", theme);
    document.body?.setAttribute("data-desktop-theme", theme);
    void desktopBridge.setWindowTheme(theme === "dark" || theme === "light" ? theme : "system");
  }, [theme]);
  return null;
}
