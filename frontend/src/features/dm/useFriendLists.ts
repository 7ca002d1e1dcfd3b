// The workspace's friends and friend requests: the records as the service
// lists them, shown with what the threads know of each peer.
import { useCallback, useMemo, useState } from "react";

import type { FriendRelation } from "../../service/workspace/dmWorkspace";
import { friendItem, friendRequestItem, type Friend, type FriendRequest, type Thread, type UserRecord } from "../../service/workspace/records";


export type FriendListRecords = { friends: UserRecord[]; incoming: UserRecord[]; outgoing: UserRecord[] };

export type FriendListsHandle = {
  friends: Friend[];
  incomingRequests: FriendRequest[];
  outgoingRequests: FriendRequest[];
  records: FriendListRecords;
  setFriendLists: (records: FriendListRecords) => void;
};

function peersOf(threads: Thread[]): Map<string, UserRecord> {
  const peers = new Map<string, UserRecord>();
  for (const t of threads) if (t.peer?.id) peers.set(t.peer.id, t.peer);
  return peers;
}

export function relationOf(records: FriendListRecords, userId: string): FriendRelation {
  if (records.friends.some((r) => r.id === userId)) return "friend";
  if (records.incoming.some((r) => r.id === userId)) return "incoming";
  if (records.outgoing.some((r) => r.id === userId)) return "outgoing";
  return "none";
}

export function useFriendLists(threads: Thread[]): FriendListsHandle {
  const [friendRecords, setFriendRecords] = useState<UserRecord[]>([]);
  const [incomingRecords, setIncomingRecords] = useState<UserRecord[]>([]);
  const [outgoingRecords, setOutgoingRecords] = useState<UserRecord[]>([]);

  const setFriendLists = useCallback((records: FriendListRecords) => {
    setFriendRecords(records.friends);
    setIncomingRecords(records.incoming);
    setOutgoingRecords(records.outgoing);
  }, []);

  const peers = useMemo(() => peersOf(threads), [threads]);
  const friends = useMemo(() => friendRecords.map((r) => friendItem(r, peers)), [friendRecords, peers]);
  const incomingRequests = useMemo(
    () => incomingRecords.map((r) => friendRequestItem(r, "incoming", peers)),
    [incomingRecords, peers],
  );
  const outgoingRequests = useMemo(
    () => outgoingRecords.map((r) => friendRequestItem(r, "outgoing", peers)),
    [outgoingRecords, peers],
  );
  const records = useMemo(
    () => ({ friends: friendRecords, incoming: incomingRecords, outgoing: outgoingRecords }),
    [friendRecords, incomingRecords, outgoingRecords],
  );

  return { friends, incomingRequests, outgoingRequests, records, setFriendLists };
}
