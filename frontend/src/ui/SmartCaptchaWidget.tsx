// The visible captcha: shown while active, hands its token to onToken.
import { useEffect, useRef, useState } from "react";

import { CAPTCHA_EXPIRED_TEXT, CAPTCHA_LOAD_FAILED_TEXT, captchaSiteKey, isCaptchaConfigured, loadSmartCaptcha } from "../service/api/captcha";

type Props = { active: boolean; onToken: (token: string) => void; onError: (text: string) => void };

export function SmartCaptchaWidget({ active, onToken, onError }: Props) {
  const container = useRef<HTMLDivElement>(null);
  const [loading, setLoading] = useState(false);
  const handlers = useRef({ onToken, onError });
  handlers.current = { onToken, onError };

  useEffect(() => {
    if (!active) return;
    if (!isCaptchaConfigured()) {
      handlers.current.onToken(`dev-smartcaptcha-forced-${Date.now()}`);
      return;
    }
    let cancelled = false;
    let destroy: (() => void) | undefined;
    setLoading(true);
    loadSmartCaptcha()
      .then((api) => {
        if (cancelled || !container.current) return;
        setLoading(false);
        const id = api.render(container.current, {
          sitekey: captchaSiteKey(),
          hl: "ru",
          callback: (token) => handlers.current.onToken(token),
        });
        const failed = () => handlers.current.onError(CAPTCHA_LOAD_FAILED_TEXT);
        api.subscribe?.(id, "network-error", failed);
        api.subscribe?.(id, "javascript-error", failed);
        api.subscribe?.(id, "token-expired", () =>
          handlers.current.onError(CAPTCHA_EXPIRED_TEXT),
        );
        destroy = () => {
          try {
            api.destroy(id);
          } catch {
            // already gone
          }
        };
      })
      .catch(() => {
        if (cancelled) return;
        setLoading(false);
        handlers.current.onError(CAPTCHA_LOAD_FAILED_TEXT);
      });
    return () => {
      cancelled = true;
      destroy?.();
    };
  }, [active]);

  if (!active) return null;
  return (
    <div className="vl-smartcaptcha">
      {loading ? <p className="vl-smartcaptcha-loading">Загружаем SmartCaptcha...</p> : null}
      <div ref={container} />
    </div>
  );
}
