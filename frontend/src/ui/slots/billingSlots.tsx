// The payment pieces other screens show (the donation button and dialog, a
// server's subscription section), handed in from above by the app. Without
// them nothing is shown in their place.
import { createContext, Suspense, useContext, type ComponentType } from "react";

export type DonationDialogProps = { buttonLabel?: string; title?: string; description?: string };
export type SubscriptionSectionProps = { serverId: string };

export type BillingSlots = {
  DonationDialog: ComponentType<DonationDialogProps>;
  SubscriptionSection: ComponentType<SubscriptionSectionProps>;
};

const BillingSlotsContext = createContext<BillingSlots | null>(null);

export const BillingSlotsProvider = BillingSlotsContext.Provider;

// A slot shows its piece once that piece's code has loaded.
function Loaded<P extends object>({ shown: Shown, props }: { shown: ComponentType<P> | undefined; props: P }) {
  return Shown ? (
    <Suspense fallback={null}>
      <Shown {...props} />
    </Suspense>
  ) : null;
}

export function DonationDialogSlot(props: DonationDialogProps) {
  return <Loaded shown={useContext(BillingSlotsContext)?.DonationDialog} props={props} />;
}

export function SubscriptionSectionSlot(props: SubscriptionSectionProps) {
  return <Loaded shown={useContext(BillingSlotsContext)?.SubscriptionSection} props={props} />;
}
