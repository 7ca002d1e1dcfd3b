// The e-mail check of an account: the code the service sent, typed in and
// confirmed, or sent again.
import { useState } from "react";

import type { VerificationAnswer } from "../../service/contract";
import { confirmEmailVerification, requestEmailVerification } from "./api";
import { failureText } from "./failureText";
import { codeDigits } from "./signInRules";
import type { StatusLines } from "./statusLines";

export function useEmailCheck(lines: StatusLines, confirmed: () => void) {
  const [verification, setVerification] = useState<VerificationAnswer | null>(null);
  const [code, setCode] = useState("");
  const [confirmBusy, setConfirmBusy] = useState(false);
  const [resendBusy, setResendBusy] = useState(false);

  const confirm = async (email: string) => {
    lines.clear();
    setConfirmBusy(true);
    try {
      await confirmEmailVerification(email, code);
      setVerification(null);
      setCode("");
      confirmed();
    } catch (err) {
      lines.fail(failureText(err, "Не удалось подтвердить почту"));
    } finally {
      setConfirmBusy(false);
    }
  };

  const resend = async (email: string) => {
    lines.clear();
    setResendBusy(true);
    try {
      // A resend with no answer still leaves the step open for that address.
      setVerification((await requestEmailVerification(email)) ?? { email });
      lines.tell("Новый код подтверждения подготовлен.");
    } catch (err) {
      lines.fail(failureText(err, "Не удалось отправить код повторно"));
    } finally {
      setResendBusy(false);
    }
  };

  return {
    verification,
    setVerification,
    code,
    typeCode: (text: string) => setCode(codeDigits(text)),
    resendBusy,
    verifying: confirmBusy || resendBusy,
    confirm,
    resend,
  };
}

export type EmailCheck = ReturnType<typeof useEmailCheck>;
