// Whether the user manages the channels of the open server (MANAGE_CHANNELS
// in the base mask) and, for managers, the server's roles. Both are read on
// entering the server and again on every serversChanged page event, so rights and
// roles changed elsewhere reach the sidebar without a server switch. A failed
// re-read keeps what was shown; an unchanged role list keeps its object.
import { useEffect, useState } from "react";

import { listRoles, serverDetails } from "../api";
import { baseMaskOf, hasBit, Permission } from "../../../service/community/permissions";
import { parseRole, sortRoles, type Role } from "../../../service/community/serverRecords";
import { onPageEvent } from "../../../service/pageEvents";

export type ChannelManagement = { manage: boolean; loading: boolean; roles: Role[] | null };

const LOADING: ChannelManagement = { manage: false, loading: true, roles: null };

export function useChannelManagement(serverId: string): ChannelManagement {
  const [state, setState] = useState<ChannelManagement & { serverId: string }>({ ...LOADING, serverId });
  useEffect(() => {
    let alive = true;
    let latest = 0;
    setState({ ...LOADING, serverId });
    const read = (fresh: boolean) => {
      const mine = ++latest;
      const current = () => alive && mine === latest;
      if (fresh) serverDetails().invalidateServerDetails(serverId);
      serverDetails()
        .getServerPermissions(serverId)
        .then((answer) => {
          if (!current()) return;
          const manage = hasBit(baseMaskOf(answer), Permission.MANAGE_CHANNELS);
          setState((s) => ({ ...s, manage, loading: false, roles: manage ? s.roles : null }));
          if (!manage) return;
          listRoles(serverId)
            .then((list) => {
              if (!current()) return;
              const roles = sortRoles((Array.isArray(list) ? list : []).map(parseRole).filter((r): r is Role => !!r));
              setState((s) => (s.roles && JSON.stringify(s.roles) === JSON.stringify(roles) ? s : { ...s, roles }));
            })
            .catch(() => undefined);
        })
        .catch(() => current() && setState((s) => ({ ...s, loading: false })));
    };
    read(false);
    const onChanged = () => read(true);
    const offChanged = onPageEvent("serversChanged", onChanged);
    return () => {
      alive = false;
      offChanged();
    };
  }, [serverId]);
  return state.serverId === serverId ? state : LOADING;
}
