// The sign-in pages' own calls to the service: e-mail verification and
// password reset (sign-in and registration go through the auth context).
import { apiRequest, type AntiAbuseHeaders } from "../../service/api/client";
import { ENDPOINTS, type VerificationAnswer } from "../../service/contract";

const post = <T,>(path: string, body: unknown, antiAbuse?: AntiAbuseHeaders) =>
  apiRequest<T>(path, { method: "POST", body: JSON.stringify(body), antiAbuse });

export function confirmEmailVerification(emailOrLogin: string, code: string) {
  return post<unknown>(ENDPOINTS.emailVerificationConfirm, { email_or_login: emailOrLogin, code });
}

export function requestEmailVerification(emailOrLogin: string) {
  return post<VerificationAnswer>(ENDPOINTS.emailVerificationRequest, { email_or_login: emailOrLogin });
}

export function requestPasswordReset(email: string, antiAbuse: AntiAbuseHeaders) {
  return post<VerificationAnswer>(ENDPOINTS.passwordResetRequest, { email: email.trim() }, antiAbuse);
}

export function confirmPasswordReset(email: string, code: string, newPassword: string, newPasswordRepeat: string) {
  return post<unknown>(ENDPOINTS.passwordResetConfirm, {
    email: email.trim(),
    code,
    new_password: newPassword,
    new_password_repeat: newPasswordRepeat,
  });
}
