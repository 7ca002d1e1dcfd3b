// The screens one feature shows inside another's, handed down to them. Each
// loads on first use, so the screens that show them keep their own code.
import { lazy, type ReactNode } from "react";

import { BillingSlotsProvider, type BillingSlots } from "../ui/slots/billingSlots";
import { SettingsTabsProvider, type SettingsTabs } from "../ui/slots/settingsTabs";

const BILLING: BillingSlots = {
  DonationDialog: lazy(async () => ({ default: (await import("../features/billing/screens/DonationDialog")).DonationDialog })),
  SubscriptionSection: lazy(async () => ({ default: (await import("../features/billing/screens/SubscriptionSection")).SubscriptionSection })),
};

const SETTINGS_TABS: SettingsTabs = {
  VoiceTab: lazy(async () => ({ default: (await import("../features/voice/screens/VoiceTab")).VoiceTab })),
  NotificationsTab: lazy(async () => ({ default: (await import("../features/voice/screens/VoiceTab")).NotificationsTab })),
  PaymentsTab: lazy(async () => ({ default: (await import("../features/billing/screens/PaymentsTab")).PaymentsTab })),
  PlatformAdminPanel: lazy(async () => ({ default: (await import("../features/platformAdmin/screens/PlatformAdminPanel")).PlatformAdminPanel })),
};

export function FeatureSlots({ children }: { children: ReactNode }) {
  return (
    <BillingSlotsProvider value={BILLING}>
      <SettingsTabsProvider value={SETTINGS_TABS}>{children}</SettingsTabsProvider>
    </BillingSlotsProvider>
  );
}
