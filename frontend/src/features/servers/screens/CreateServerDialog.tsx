// The create-server dialog: name and tag, the invisible captcha first and the
// visible one when the service asks for it.
import { useEffect, useState, type FormEvent } from "react";

import { parseAntiAbuseError, antiAbuseMessage } from "../../../service/api/antiAbuse";
import { captchaErrorText } from "../../../service/api/captcha";
import { runInvisibleCaptcha } from "../../../service/api/captcha";
import { SmartCaptchaWidget } from "../../../ui/SmartCaptchaWidget";
import { createServer } from "../api";
import { Dialog } from "../../../ui/dialog/Dialog";
import { emitPageEvent } from "../../../service/pageEvents";

export const SERVER_NAME_MAX = 100;
export const SERVER_TAG_MAX = 16;

export function CreateServerDialog(props: {
  open: boolean;
  limitText: string | null;
  onClose: () => void;
  onCreated: (serverId: string, channelId: string) => void;
}) {
  const [name, setName] = useState("");
  const [tag, setTag] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [forced, setForced] = useState(false);
  const [token, setToken] = useState("");
  // A dialog opened again starts without the last attempt's error.
  useEffect(() => {
    if (props.open) setError("");
  }, [props.open]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    // A closing dialog (still drawn while it fades) sends nothing more.
    if (!props.open || busy) return;
    const n = name.trim();
    const t = tag.trim();
    if (!n) return setError("Название сервера обязательно");
    if (!t) return setError("Тег обязателен");
    setBusy(true);
    setError("");
    try {
      const mode = forced ? "forced" : "invisible";
      const captchaToken = token || (await runInvisibleCaptcha(mode));
      const answer = await createServer({ name: n, tag: t }, { captchaToken, captchaMode: mode });
      setName("");
      setTag("");
      setToken("");
      setForced(false);
      // The server list changed: the rail reloads and the unread counts refresh.
      emitPageEvent("serversChanged");
      props.onCreated(String(answer?.server_id ?? ""), String(answer?.general_channel_id ?? ""));
    } catch (e) {
      const abuse = parseAntiAbuseError(e);
      if (abuse?.code === "captcha_required") {
        setForced(true);
        setError(antiAbuseMessage(e));
      } else if (abuse) {
        if (abuse.code === "captcha_failed") setToken("");
        setError(antiAbuseMessage(e));
      } else {
        setError(captchaErrorText(e) ?? ((e instanceof Error && e.message) || "Не удалось создать сервер"));
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open={props.open} title="Создать сервер" name="create-server" onClose={props.onClose}>
      <form className="vl-form" onSubmit={submit}>
        {props.limitText ? <p className="vl-note">{props.limitText}</p> : null}
        <label>
          Название
          <input name="server_name" value={name} maxLength={SERVER_NAME_MAX} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          Тег
          <input name="server_tag" value={tag} maxLength={SERVER_TAG_MAX} onChange={(e) => setTag(e.target.value)} />
          <small>Короткий код сервера: от 2 до 16 символов.</small>
        </label>
        <SmartCaptchaWidget active={forced} onToken={setToken} onError={setError} />
        {error ? <p className="vl-error" role="alert">{error}</p> : null}
        <button type="submit" className="vl-button-primary" disabled={busy}>
          {busy ? "Создаём..." : "Создать"}
        </button>
      </form>
    </Dialog>
  );
}
