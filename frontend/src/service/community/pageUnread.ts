// The page's one unread store. It lives apart from the server calls because
// the landing screen needs those at start, while the store and the realtime
// client it rides on load only with the signed-in screens.
import { realtimeClient } from "../realtime/RealtimeClient";
import { unreadCaller } from "./servers";
import { UnreadCounterStore } from "./unreadStore";

let unread: UnreadCounterStore | null = null;

// One unread store per page, fed by the page's realtime client.
export function unreadStore(): UnreadCounterStore {
  unread ??= new UnreadCounterStore({
    caller: unreadCaller,
    realtime: realtimeClient(),
    currentPath: () => window.location.pathname,
  });
  return unread;
}
