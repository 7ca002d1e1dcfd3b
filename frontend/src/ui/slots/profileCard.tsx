// A member's profile card where a screen outside the members' own shows one
// (a voice participant's panel, say). The app fills in the real card; with
// none filled in nothing is shown.
import { createContext, useContext, type ComponentType, type ReactNode } from "react";

export type ProfileCardProps = {
  serverId: string;
  userId: string;
  fallbackNickname: string;
  // The member's roles as the page's member cache holds them, shown until
  // the card's own read arrives.
  fallbackRoles: readonly unknown[];
  onClose: () => void;
};

const ProfileCardContext = createContext<ComponentType<ProfileCardProps>>(() => null);

export function ProfileCardProvider({ card, children }: { card: ComponentType<ProfileCardProps>; children: ReactNode }) {
  return <ProfileCardContext.Provider value={card}>{children}</ProfileCardContext.Provider>;
}

export function ProfileCard(props: ProfileCardProps) {
  const Card = useContext(ProfileCardContext);
  return <Card {...props} />;
}
