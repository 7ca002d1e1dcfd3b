// The signed-out pages always show the dark theme; the stored one returns
// when they go.
import { useEffect } from "react";

import { applyAppTheme, readStoredAppTheme } from "../../ui/theme/appTheme";

export function useAuthPageTheme() {
  useEffect(() => {
    applyAppTheme("dark");
    return () => applyAppTheme(readStoredAppTheme());
  }, []);
}
