// The settings window's sections that other parts of the page bring (voice,
// notifications, payments, the administration panel), handed in from above by
// the app, each loaded on first use. A section without one shows nothing.
import { createContext, useContext, type ComponentType } from "react";

export type SettingsTabs = {
  VoiceTab: ComponentType;
  NotificationsTab: ComponentType;
  PaymentsTab: ComponentType;
  PlatformAdminPanel: ComponentType;
};

const Nothing: ComponentType = () => null;
const NO_TABS: SettingsTabs = { VoiceTab: Nothing, NotificationsTab: Nothing, PaymentsTab: Nothing, PlatformAdminPanel: Nothing };

const SettingsTabsContext = createContext<SettingsTabs>(NO_TABS);

export const SettingsTabsProvider = SettingsTabsContext.Provider;

export function useSettingsTabs(): SettingsTabs {
  return useContext(SettingsTabsContext);
}
