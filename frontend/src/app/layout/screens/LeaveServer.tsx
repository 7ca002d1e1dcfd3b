// Leaving a server: the server menu and the banned and blocked screens share
// this flow.
import { useState } from "react";
import { useNavigate } from "react-router-dom";

import { Dialog } from "../../../ui/dialog/Dialog";
import { isValidServerId } from "../routeAreas";
import { leaveServer } from "../api";
import { LAST_HUB_KEY } from "../../../service/serverUnavailable";
import { emitPageEvent } from "../../../service/pageEvents";

export function useLeaveServer(serverId: string) {
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState("");
  const leave = async () => {
    if (!isValidServerId(serverId) || busy) return;
    setBusy(true);
    try {
      await leaveServer(serverId);
      try {
        if (sessionStorage.getItem(LAST_HUB_KEY)?.startsWith(`/hub/${serverId}`)) sessionStorage.removeItem(LAST_HUB_KEY);
      } catch {
        // Nothing saved to forget.
      }
      emitPageEvent("serversChanged");
      navigate("/hub", { replace: true });
    } catch (e) {
      setFailure((e instanceof Error && e.message) || "Не удалось покинуть сервер");
    } finally {
      setBusy(false);
    }
  };
  const dialog = (
    <Dialog open={!!failure} title="Не удалось покинуть сервер" name="leave-failed" onClose={() => setFailure("")}>
      <p>{failure}</p>
    </Dialog>
  );
  return { leave, busy, dialog, valid: isValidServerId(serverId) };
}

export function LeaveServerButton({ serverId }: { serverId: string }) {
  const { leave, busy, dialog, valid } = useLeaveServer(serverId);
  if (!valid) return null;
  return (
    <>
      <button type="button" className="vl-button-danger" name="leave-server" disabled={busy} onClick={() => void leave()}>
        {busy ? "Покидаем сервер…" : "Покинуть сервер"}
      </button>
      {dialog}
    </>
  );
}
