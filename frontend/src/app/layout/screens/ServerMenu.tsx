// The server name at the top of the sidebar and its menu: settings for
// managers, leaving the server.
import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";

import { planOf } from "../../../service/community/permissions";
import type { ServerStructure } from "../../../service/community/serverRecords";
import { isValidServerId } from "../routeAreas";
import { useLeaveServer } from "./LeaveServer";

export function ServerMenu(props: { serverId: string; details: ServerStructure | null; manage: boolean; platformBlocked: boolean }) {
  const { serverId, details } = props;
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const navigate = useNavigate();
  const location = useLocation();
  const { leave, busy, dialog } = useLeaveServer(serverId);
  useEffect(() => setOpen(false), [serverId]);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("pointerdown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);
  const plan = planOf(details?.plan);
  return (
    <div className="vl-server-menu" ref={ref}>
      <button type="button" className="vl-sidebar-title" name="server-menu" onClick={() => setOpen((o) => !o)}>
        {details?.name || "Velmora"}
        {plan !== "free" ? <span className={`vl-plan-mark vl-plan-${plan}`}>{plan === "pro" ? "Pro" : "Platinum"}</span> : null}
      </button>
      {open ? (
        <div className="vl-menu" role="menu">
          {props.manage ? (
            <button
              type="button"
              disabled={props.platformBlocked}
              title={props.platformBlocked ? "Настройки недоступны, пока сервер заблокирован администрацией площадки" : "Настройки сервера"}
              onClick={() => navigate(`/hub/${serverId}/settings`, { state: { from: location.pathname + location.search } })}
            >
              {props.platformBlocked ? "Настройки недоступны" : "Настройки"}
            </button>
          ) : null}
          {isValidServerId(serverId) ? (
            <button type="button" name="leave-server" disabled={busy} onClick={() => void leave()}>
              {busy ? "Покидаем сервер…" : "Покинуть сервер"}
            </button>
          ) : null}
        </div>
      ) : null}
      {dialog}
    </div>
  );
}
