// The page's sign-in state: the signed-in user, the restore at start, the
// blocked-account state and the user's presence status.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import {
  callRoute,
  clearRefreshToken,
  getAccessToken,
  getAccessTokenExpiry,
  getValidAccessToken,
  isAuthInvalid,
  readRefreshToken,
  setAccessToken,
  storeRefreshToken,
  toAbsoluteApiUrl,
} from "../../service/api/client";
import {
  blockedReasonOf,
  errorRawMessage,
  errorStatus,
  isAccountBlockedError,
  isAccountBlockedText,
  isAuthError,
} from "../../service/api/errors";
import {
  ACCOUNT_BLOCKED_TEXT,
  ENDPOINTS,
  type LoginAnswer,
  type ServiceUser,
  type UserStatus,
} from "../../service/contract";
import { diagnostic } from "../../platform/diagnostics";
import { emitPageEvent, onPageEvent } from "../../service/pageEvents";
import { AuthContext, type AuthContextValue, type BlockedState, type LoginCredentials, type LoginResult } from "../../service/session/authContext";
import { readPreferredStatus, storePreferredStatus } from "../../service/session/preferredStatus";

export const BLOCKED_STATE_KEY = "vl:auth:blocked";
export const IDLE_AFTER_MS = 300000;
const PROACTIVE_TICK_MS = 60000;
const PROACTIVE_WINDOW_MS = 120000;
// How long the sign-out waits for the "offline" status before it ends the
// session on the service (the status needs the session still valid).
export const LOGOUT_STATUS_WAIT_MS = 3000;

export function readBlockedState(): BlockedState | null {
  try {
    const text = window.sessionStorage.getItem(BLOCKED_STATE_KEY);
    if (!text) return null;
    const parsed = JSON.parse(text);
    const reason = typeof parsed?.reason === "string" ? parsed.reason.trim() : "";
    return reason ? { reason } : null;
  } catch {
    return null;
  }
}

function storeBlockedState(state: BlockedState | null) {
  try {
    if (state) window.sessionStorage.setItem(BLOCKED_STATE_KEY, JSON.stringify(state));
    else window.sessionStorage.removeItem(BLOCKED_STATE_KEY);
  } catch {
    // the state still holds for this page
  }
}

const LOST_SIGN_IN_TEXTS = [
  "profile lookup failed",
  "не удалось загрузить профиль",
  "user not found",
  "account not found",
  "invalid token",
  "invalid authorization",
  "unauthorized",
  "refresh_failed",
];

export function isSignInLost(error: unknown): boolean {
  if (isAuthError(error) || errorStatus(error) === 404) return true;
  const raw = errorRawMessage(error).toLowerCase();
  return LOST_SIGN_IN_TEXTS.some((t) => raw.includes(t));
}

// A status change that must reach the service even while the page unloads;
// settles (never fails) once the service answered or the call failed.
function sendOfflineKeepAlive(token: string): Promise<void> {
  try {
    return fetch(toAbsoluteApiUrl(ENDPOINTS.usersMeStatus), {
      method: "PATCH",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: JSON.stringify({ status: "offline" }),
      keepalive: true,
    }).then(
      () => {},
      () => {},
    );
  } catch {
    // the service marks the user offline by itself later
    return Promise.resolve();
  }
}

function settledWithin(work: Promise<void>, limitMs: number): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    void work.then(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

function visible() {
  return document.visibilityState === "visible";
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<ServiceUser | null>(null);
  const [isInitializing, setInitializing] = useState(true);
  const [blockedState, setBlockedState] = useState<BlockedState | null>(readBlockedState);
  const userRef = useRef<ServiceUser | null>(null);
  userRef.current = user;
  const sessionRefresh = useRef<Promise<void> | null>(null);
  const statusQueue = useRef<Promise<void>>(Promise.resolve());
  const lastSentStatus = useRef<string | null>(null);

  const forgetBlocked = useCallback(() => {
    storeBlockedState(null);
    setBlockedState(null);
  }, []);

  const localSignOut = useCallback(() => {
    setAccessToken(null);
    clearRefreshToken();
    setUser(null);
    lastSentStatus.current = null;
    forgetBlocked();
  }, [forgetBlocked]);

  const applyBlocked = useCallback(
    (reason: string) => {
      const state = { reason: String(reason ?? "").trim() || ACCOUNT_BLOCKED_TEXT };
      localSignOut();
      storeBlockedState(state);
      setBlockedState(state);
      diagnostic("warn", "auth", "account blocked session applied");
      emitPageEvent("sessionBlocked", state);
      emitPageEvent("voiceLeave");
    },
    [localSignOut],
  );

  const loadUser = useCallback(async () => {
    const me = await callRoute<ServiceUser>("usersMe");
    setUser(me ?? null);
    return me;
  }, []);

  const handleBackgroundFailure = useCallback(
    (err: unknown) => {
      if (isAccountBlockedError(err)) applyBlocked(blockedReasonOf(err));
      else if (isSignInLost(err)) localSignOut();
    },
    [applyBlocked, localSignOut],
  );

  const runSessionRefresh = useCallback((): Promise<void> => {
    if (sessionRefresh.current) return sessionRefresh.current;
    const run = (async () => {
      if (!readRefreshToken()) {
        setAccessToken(null);
        clearRefreshToken();
        setUser(null);
        return;
      }
      try {
        const token = await getValidAccessToken(true);
        if (!token) throw new Error("refresh_failed");
        forgetBlocked();
        await loadUser();
      } catch (err) {
        handleBackgroundFailure(err);
      }
    })().finally(() => {
      sessionRefresh.current = null;
    });
    sessionRefresh.current = run;
    return run;
  }, [forgetBlocked, handleBackgroundFailure, loadUser]);

  const setStatus = useCallback(async (status: UserStatus, remember: boolean) => {
    if (isAuthInvalid() && !readRefreshToken() && !getAccessToken()) return;
    if (remember) storePreferredStatus(status);
    if (lastSentStatus.current === status) {
      setUser((u) => (u ? { ...u, status } : u));
      return;
    }
    const run = statusQueue.current.then(async () => {
      const answer = await callRoute<ServiceUser>("usersMeStatus", { body: { status } });
      lastSentStatus.current = status;
      if (answer) setUser(answer);
      emitPageEvent("userStatus", { status, userId: answer?.id ?? userRef.current?.id });
    });
    statusQueue.current = run.catch(() => {});
    return run;
  }, []);

  // Restore at start.
  useEffect(() => {
    let gone = false;
    (async () => {
      if (!readRefreshToken()) return;
      try {
        const token = await getValidAccessToken();
        if (!token) throw new Error("refresh_failed");
        if (gone) return;
        forgetBlocked();
        const me = await callRoute<ServiceUser>("usersMe");
        if (!gone) setUser(me ?? null);
      } catch (err) {
        if (gone) return;
        if (isAccountBlockedError(err)) applyBlocked(blockedReasonOf(err));
        else if (isSignInLost(err)) localSignOut();
        else setUser(null);
      }
    })().finally(() => {
      if (!gone) setInitializing(false);
    });
    return () => {
      gone = true;
    };
    // once per mount
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The API client's signals.
  useEffect(() => {
    const onInvalid = () => void runSessionRefresh();
    const onBlocked = (detail: { rawMessage?: unknown } | null) => applyBlocked(String(detail?.rawMessage ?? ""));
    const onReturn = () => {
      if (readRefreshToken() && !(getAccessToken() && userRef.current)) void runSessionRefresh();
    };
    const onVisibility = () => {
      if (visible()) onReturn();
    };
    const offInvalid = onPageEvent("authInvalid", onInvalid);
    const offBlocked = onPageEvent("authBlocked", onBlocked);
    window.addEventListener("focus", onReturn);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      offInvalid();
      offBlocked();
      window.removeEventListener("focus", onReturn);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [applyBlocked, runSessionRefresh]);

  const signedIn = !!user;

  // Proactive refresh while signed in.
  useEffect(() => {
    if (!signedIn) return;
    const check = () => {
      if (!readRefreshToken() || !visible()) return;
      const expiry = getAccessTokenExpiry();
      if (expiry === null || expiry - Date.now() > PROACTIVE_WINDOW_MS) return;
      getValidAccessToken(true).catch(handleBackgroundFailure);
    };
    check();
    const timer = setInterval(check, PROACTIVE_TICK_MS);
    const onVisibility = () => {
      if (visible()) check();
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [signedIn, handleBackgroundFailure]);

  // Presence while signed in.
  useEffect(() => {
    if (!signedIn) return;
    const preferred = readPreferredStatus();
    const current = (userRef.current?.status || "online") as string;
    if (preferred !== current && !(preferred === "online" && current === "idle")) {
      setStatus(preferred, false).catch(() => {});
    }
    let idleTimer: ReturnType<typeof setTimeout> | undefined;
    const armIdle = () => {
      if (idleTimer !== undefined) clearTimeout(idleTimer);
      idleTimer = setTimeout(() => {
        if (readPreferredStatus() === "online") setStatus("idle", false).catch(() => {});
      }, IDLE_AFTER_MS);
    };
    const onActivity = () => {
      if (readPreferredStatus() !== "online") return;
      if (userRef.current && userRef.current.status !== "online") setStatus("online", false).catch(() => {});
      armIdle();
    };
    const onLeave = () => {
      const token = getAccessToken();
      if (token) sendOfflineKeepAlive(token);
    };
    if (preferred === "online") armIdle();
    const inputs = ["mousemove", "keydown", "pointerdown", "focus"] as const;
    for (const name of inputs) window.addEventListener(name, onActivity, { passive: true });
    window.addEventListener("pagehide", onLeave);
    window.addEventListener("beforeunload", onLeave);
    return () => {
      if (idleTimer !== undefined) clearTimeout(idleTimer);
      for (const name of inputs) window.removeEventListener(name, onActivity);
      window.removeEventListener("pagehide", onLeave);
      window.removeEventListener("beforeunload", onLeave);
    };
  }, [signedIn, setStatus]);

  const login = useCallback(
    async (credentials: LoginCredentials): Promise<LoginResult> => {
      forgetBlocked();
      let answer: LoginAnswer;
      try {
        answer = await callRoute<LoginAnswer>("authLogin", {
          body: credentials,
          antiAbuse: { captchaToken: credentials.captcha_token, captchaMode: credentials.captcha_mode },
        });
      } catch (err) {
        if (isAccountBlockedError(err) || isAccountBlockedText(errorRawMessage(err))) applyBlocked(blockedReasonOf(err));
        throw err;
      }
      if (answer?.requires_two_factor) return { requiresTwoFactor: true, requiresEmailVerification: false };
      if (answer?.requires_email_verification) {
        return {
          requiresTwoFactor: false,
          requiresEmailVerification: true,
          verificationEmail: answer.verification_email,
        };
      }
      const access = answer?.access_token || answer?.accessToken;
      const refresh = answer?.refresh_token || answer?.refreshToken;
      if (!access) throw new Error("Login: missing access_token");
      if (!refresh) throw new Error("Login: missing refresh_token");
      setAccessToken(access);
      storeRefreshToken(refresh);
      forgetBlocked();
      storePreferredStatus(readPreferredStatus());
      await loadUser();
      return { requiresTwoFactor: false, requiresEmailVerification: false };
    },
    [applyBlocked, forgetBlocked, loadUser],
  );

  const register = useCallback(
    (record: LoginCredentials) =>
      callRoute("usersRegister", {
        body: record,
        antiAbuse: { captchaToken: record.captcha_token, captchaMode: record.captcha_mode },
      }),
    [],
  );

  const logout = useCallback(() => {
    const refresh = readRefreshToken();
    const access = getAccessToken();
    localSignOut();
    // The status goes first: once the logout has ended the session the
    // service refuses it, and the user would stay "online".
    const status = access ? sendOfflineKeepAlive(access) : Promise.resolve();
    if (refresh) {
      void settledWithin(status, LOGOUT_STATUS_WAIT_MS)
        .then(() =>
          callRoute(
            "authLogout",
            { body: { refresh_token: refresh } },
            // A sign-in made meanwhile holds its own token: it is not sent.
            { retryOn401: false, bearer: false },
          ),
        )
        .catch(() => {});
    }
  }, [localSignOut]);

  const refreshMe = useCallback(async () => {
    await loadUser();
  }, [loadUser]);

  const updateStatus = useCallback((status: UserStatus) => setStatus(status, true), [setStatus]);

  const value = useMemo<AuthContextValue>(
    () => ({
      user,
      isInitializing,
      isAuthed: !!user,
      blockedState,
      login,
      register,
      logout,
      refreshMe,
      clearBlockedState: forgetBlocked,
      updateStatus,
    }),
    [user, isInitializing, blockedState, login, register, logout, refreshMe, forgetBlocked, updateStatus],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
