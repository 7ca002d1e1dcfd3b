// What other features and the app use of the billing feature.
export { DonationDialog } from "./screens/DonationDialog";
export { SubscriptionSection } from "./screens/SubscriptionSection";
