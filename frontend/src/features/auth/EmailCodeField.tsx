// The e-mail code as the sign-in and the registration ask for it: the
// development code when the service sent one, and the code's field.
import type { EmailCheck } from "./useEmailCheck";

export function EmailCodeField({ check, autoFocus = false }: { check: EmailCheck; autoFocus?: boolean }) {
  return (
    <>
      {check.verification?.dev_code ? <p className="vl-auth-dev-code">Dev-код: {check.verification.dev_code}</p> : null}
      <input
        className="vl-input"
        name="verification_code"
        inputMode="numeric"
        autoComplete="one-time-code"
        autoFocus={autoFocus}
        value={check.code}
        onChange={(e) => check.typeCode(e.target.value)}
      />
    </>
  );
}
