// The open server's details and the user's rights there, read through the
// page-wide details cache and again on every change of the server list.
import { useEffect, useState } from "react";

import { useAuth } from "../../../service/session/authContext";
import { parseServerStructure, type ServerStructure } from "../../../service/community/serverRecords";
import { serverDetails, structureStore } from "../../../service/community/servers";
import { useServerStructure } from "../../../service/community/useServerStructure";
import { layoutBaseMask, serverRights, type ServerRights } from "../channelRights";
import { isValidServerId } from "../routeAreas";
import { onPageEvent } from "../../../service/pageEvents";

export type OpenServer = { details: ServerStructure | null; rights: ServerRights; permissionsLoading: boolean };

const NO_RIGHTS: ServerRights = { manage: false, invite: false, launchStream: false };

export function useOpenServer(serverId: string | null): OpenServer {
  const { user } = useAuth();
  const userId = String(user?.id ?? "");
  const [details, setDetails] = useState<ServerStructure | null>(null);
  // The base mask with the server it was read for: another server's never counts.
  const [baseRead, setBaseRead] = useState<{ serverId: string; mask: bigint } | null>(null);
  const setMask = (id: string, mask: bigint) => setBaseRead({ serverId: id, mask });
  useEffect(() => {
    if (!serverId || !isValidServerId(serverId)) return;
    let alive = true;
    const read = () => {
      serverDetails()
        .getServerDetails(serverId)
        .then((answer) => alive && setDetails(parseServerStructure(answer)))
        .catch(() => undefined);
      serverDetails()
        .getServerPermissions(serverId)
        .then((answer) => alive && setMask(serverId, layoutBaseMask(answer)))
        .catch(() => alive && setMask(serverId, 0n));
    };
    read();
    const onChanged = () => {
      serverDetails().invalidateServerDetails();
      read();
      // The shared structure of this server is read again too (the sidebar
      // and the channel page show it).
      if (structureStore().getSnapshot().serverId === serverId) structureStore().reload(serverId).catch(() => undefined);
    };
    const onStream = (d: { serverId?: string; channelId?: string; isLive?: boolean } | null) => {
      if (d?.serverId !== serverId) return;
      setDetails((s) => (s ? { ...s, channels: s.channels.map((c) => (c.id === d.channelId ? { ...c, stream_is_live: d.isLive === true } : c)) } : s));
    };
    const offChanged = onPageEvent("serversChanged", onChanged);
    const offStream = onPageEvent("streamRoomState", onStream);
    return () => {
      alive = false;
      offChanged();
      offStream();
    };
  }, [serverId]);
  // The shared structure wins over this read; while another server's details
  // load, the previous ones stay only for the same server.
  const shared = useServerStructure(serverId).structure;
  const shown = shared ?? (details && details.id === serverId ? details : null);
  const mask = baseRead && baseRead.serverId === serverId ? baseRead.mask : null;
  const rights = shown
    ? serverRights({ serverIdValid: isValidServerId(serverId), detailsAreThisServer: true, ownerId: shown.owner_id, userId, baseMask: mask ?? 0n })
    : NO_RIGHTS;
  return { details: shown, rights, permissionsLoading: mask === null };
}
