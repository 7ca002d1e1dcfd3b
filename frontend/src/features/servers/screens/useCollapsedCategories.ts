// The collapsed categories of the open server, kept in local storage under
// vl:catCollapsed:<serverId> at every change. Flags of categories that are
// gone are dropped, whoever deleted them, as soon as the server's shown
// structure no longer holds them.
import { useCallback, useEffect, useState } from "react";

import { collapsedKey, pruneCollapsed, readCollapsed } from "../../../service/community/channelTree";
import type { Category } from "../../../service/community/serverRecords";

type Flags = Record<string, true>;

function readFlags(serverId: string): Flags {
  try {
    return readCollapsed(localStorage.getItem(collapsedKey(serverId)));
  } catch {
    return {};
  }
}

function writeFlags(serverId: string, flags: Flags): void {
  try {
    localStorage.setItem(collapsedKey(serverId), JSON.stringify(flags));
  } catch {
    // The collapsed state then lasts only for this page.
  }
}

// categories: the shown structure's, null while there is none for this server.
export function useCollapsedCategories(serverId: string, categories: readonly Category[] | null) {
  const [state, setState] = useState(() => ({ serverId, flags: readFlags(serverId) }));
  const current = state.serverId === serverId ? state : null;
  useEffect(() => {
    setState((s) => (s.serverId === serverId ? s : { serverId, flags: readFlags(serverId) }));
  }, [serverId]);
  useEffect(() => {
    if (!current || !categories) return;
    const kept = pruneCollapsed(current.flags, categories);
    if (Object.keys(kept).length === Object.keys(current.flags).length) return;
    writeFlags(serverId, kept);
    setState({ serverId, flags: kept });
  }, [current, categories, serverId]);

  const change = useCallback(
    (categoryId: string, collapsed: boolean | "toggle", known: readonly Category[]) =>
      setState((s) => {
        const flags = { ...(s.serverId === serverId ? s.flags : readFlags(serverId)) };
        const on = collapsed === "toggle" ? !flags[categoryId] : collapsed;
        if (on) flags[categoryId] = true;
        else delete flags[categoryId];
        const kept = pruneCollapsed(flags, known);
        writeFlags(serverId, kept);
        return { serverId, flags: kept };
      }),
    [serverId],
  );
  return { collapsed: current?.flags ?? {}, change };
}
