// The sign-in pages' own calls to the service: e-mail verification and
// password reset (sign-in and registration go through the auth context).
import { callRoute, type AntiAbuseHeaders } from "../../service/api/client";
import type { VerificationAnswer } from "../../service/contract";

export function confirmEmailVerification(emailOrLogin: string, code: string) {
  return callRoute<unknown>("emailVerificationConfirm", { body: { email_or_login: emailOrLogin, code } });
}

export function requestEmailVerification(emailOrLogin: string) {
  return callRoute<VerificationAnswer>("emailVerificationRequest", { body: { email_or_login: emailOrLogin } });
}

export function requestPasswordReset(email: string, antiAbuse: AntiAbuseHeaders) {
  return callRoute<VerificationAnswer>("passwordResetRequest", { body: { email: email.trim() }, antiAbuse });
}

export function confirmPasswordReset(email: string, code: string, newPassword: string, newPasswordRepeat: string) {
  return callRoute<unknown>("passwordResetConfirm", {
    body: { email: email.trim(), code, new_password: newPassword, new_password_repeat: newPasswordRepeat },
  });
}
