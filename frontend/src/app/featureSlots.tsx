// The screens one feature shows inside another's, handed down to them. Each
// has code of its own, so the screens that show them keep theirs small.
import { lazy, type ComponentType, type ReactNode } from "react";

import { BillingSlotsProvider, type BillingSlots } from "../ui/slots/billingSlots";
import { SettingsTabsProvider, type SettingsTabs } from "../ui/slots/settingsTabs";

// A piece whose code loads on its first showing, or earlier through
// preload(); once loaded it is drawn at once, without a frame left empty.
function preloadable<P extends object>(load: () => Promise<ComponentType<P>>) {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const preload = () =>
    (loading ??= load().then((c) => (loaded = c), (err) => {
      loading = null;
      throw err;
    }));
  const Lazy = lazy(async () => ({ default: await preload() }));
  function Piece(props: P) {
    const Shown = loaded ?? Lazy;
    return <Shown {...props} />;
  }
  return { Piece, preload };
}

const donation = preloadable(async () => (await import("../features/billing/screens/DonationDialog")).DonationDialog);
const subscription = preloadable(async () => (await import("../features/billing/screens/SubscriptionSection")).SubscriptionSection);

const BILLING: BillingSlots = { DonationDialog: donation.Piece, SubscriptionSection: subscription.Piece };

// The payment pieces the signed-in screens show (the showcase's and the
// profile's donation button, a server's subscription section): fetched once
// the signed-in page is up, so that they come with the screens that show them.
export function preloadBillingSlots(): void {
  void donation.preload().catch(() => undefined);
  void subscription.preload().catch(() => undefined);
}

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
