// Paths of the settings window's service routes, taken from the service
// contract, and the storage keys the window keeps on this device.
import { routePath } from "../../service/routes";

export const settingsPaths = {
  me: routePath("usersMeUpdate"),
  confirmEmail: routePath("usersMeEmailConfirm"),
  resendEmailCode: routePath("usersMeEmailResend"),
  avatar: routePath("usersMeAvatar"),
  password: routePath("usersMePassword"),
  twoFactorSetup: routePath("twoFactorSetup"),
  twoFactorEnable: routePath("twoFactorEnable"),
  twoFactorDisable: routePath("twoFactorDisable"),
  backupCodesRegenerate: routePath("twoFactorBackupCodesRegenerate"),
  sessions: routePath("authSessions"),
  session: (id: string) => routePath("authSessionEnd", { id }),
  feedbackAccess: routePath("feedbackAdminAccess"),
  feedback: routePath("feedbackSend"),
  feedbackInbox: routePath("feedbackAdminInbox", {}, { limit: 50 }),
  health: routePath("health"),
} as const;

export const settingsStorageKeys = {
  privacyExtras: "vl:privacy:extras",
  returnTo: "vl:returnTo",
} as const;
