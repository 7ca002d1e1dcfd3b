// The captcha a refused call can ask for: a forced one is solved in the
// widget and its token goes with the next try; an invisible one is run once
// and the call repeated with its token.
import { lazy, Suspense, useState, type ReactNode } from "react";

import { antiAbuseMessage, parseAntiAbuseError } from "../../service/api/antiAbuse";
import { runInvisibleCaptcha } from "../../service/api/captcha";
import { captchaRetryText } from "./failureText";
import type { StatusLines } from "./statusLines";

// The widget's code is fetched when a form first shows a captcha.
const SmartCaptchaWidget = lazy(async () => ({ default: (await import("../../ui/SmartCaptchaWidget")).SmartCaptchaWidget }));

// The forced captcha of one form; passedText is the notice once it is solved.
export function useForcedCaptcha(lines: StatusLines, passedText: string) {
  const [token, setToken] = useState("");
  const [shown, setShown] = useState(false);
  return {
    token,
    shown,
    show: () => setShown(true),
    dropToken: () => setToken(""),
    // The form went through: the next one starts without a captcha.
    done: () => {
      setToken("");
      setShown(false);
    },
    passed: (next: string) => {
      setToken(next);
      lines.fail("");
      lines.tell(passedText);
    },
    failed: (text: string) => {
      setToken("");
      lines.fail(text);
    },
  };
}

export type ForcedCaptcha = ReturnType<typeof useForcedCaptcha>;

// Answers a refusal that names the captcha; repeat sends the call again with
// an invisible run's token. Says false for any other refusal, which is the
// caller's to show.
export async function answerCaptchaRefusal(
  err: unknown,
  captcha: ForcedCaptcha,
  repeat: (token: string) => Promise<void>,
  lines: StatusLines,
): Promise<boolean> {
  const abuse = parseAntiAbuseError(err);
  if (!abuse) return false;
  if (abuse.code === "captcha_required" && abuse.captchaMode === "forced_captcha") {
    captcha.show();
    lines.fail(antiAbuseMessage(err));
  } else if (abuse.code === "captcha_required") {
    try {
      await repeat(await runInvisibleCaptcha("invisible"));
    } catch (again) {
      lines.fail(captchaRetryText(again));
    }
  } else {
    if (abuse.code === "captcha_failed") captcha.dropToken();
    lines.fail(antiAbuseMessage(err));
  }
  return true;
}

type StepProps = {
  title?: string;
  active?: boolean;
  // A new round mounts a fresh widget, for a fresh token.
  round?: number;
  onToken: (token: string) => void;
  onError: (text: string) => void;
  children?: ReactNode;
};

// The captcha box of a form, with its title and the lines under it.
export function CaptchaStep({ title, active = true, round, onToken, onError, children }: StepProps) {
  return (
    <div className="vl-auth-captcha">
      {title ? <p className="vl-auth-captcha-title">{title}</p> : null}
      <Suspense fallback={null}>
        <SmartCaptchaWidget key={round} active={active} onToken={onToken} onError={onError} />
      </Suspense>
      {children}
    </div>
  );
}
