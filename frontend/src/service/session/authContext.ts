// The page's sign-in state as screens read it: the signed-in user, the start
// restore, the blocked-account state and the calls that change them. The
// auth feature's provider fills it.
import { createContext, useContext } from "react";

import type { ServiceUser, UserStatus } from "../contract";

export type BlockedState = { reason: string };

export type LoginCredentials = Record<string, unknown> & { captcha_token?: string; captcha_mode?: string };
export type LoginResult = { requiresTwoFactor: boolean; requiresEmailVerification: boolean; verificationEmail?: string };

export type AuthContextValue = {
  user: ServiceUser | null;
  isInitializing: boolean;
  isAuthed: boolean;
  blockedState: BlockedState | null;
  login: (credentials: LoginCredentials) => Promise<LoginResult>;
  register: (record: LoginCredentials) => Promise<unknown>;
  logout: () => void;
  refreshMe: () => Promise<void>;
  clearBlockedState: () => void;
  updateStatus: (status: UserStatus) => Promise<void>;
};

export const AuthContext = createContext<AuthContextValue | null>(null);

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth must be used inside AuthProvider");
  return value;
}
