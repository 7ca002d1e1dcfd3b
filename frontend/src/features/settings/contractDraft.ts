// REST paths of the user settings window (profile, privacy, security,
// feedback), gathered here until they move into the shared service contract.

const e = encodeURIComponent;

export const settingsPaths = {
  // PATCH profile and privacy
  me: "/users/me",
  // POST {code}
  confirmEmail: "/users/me/email/confirm",
  // POST without a body, answers the new confirmation preview
  resendEmailCode: "/users/me/email/request-confirmation",
  // POST multipart, field "file"
  avatar: "/users/me/avatar",
  // POST {current_password, new_password, new_password_repeat}
  password: "/users/me/password",
  twoFactorSetup: "/users/me/2fa/setup",
  twoFactorEnable: "/users/me/2fa/enable",
  twoFactorDisable: "/users/me/2fa/disable",
  backupCodesRegenerate: "/users/me/2fa/backup-codes/regenerate",
  // GET list, POST ends every other session
  sessions: "/auth/sessions",
  // DELETE ends one session
  session: (id: string) => `/auth/sessions/${e(id)}`,
  feedbackAccess: "/feedback/admin/access",
  feedback: "/feedback",
  feedbackInbox: "/feedback/admin?limit=50",
  health: "/health",
} as const;

export const settingsStorageKeys = {
  privacyExtras: "vl:privacy:extras",
  returnTo: "vl:returnTo",
} as const;
