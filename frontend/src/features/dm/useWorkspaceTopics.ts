// The three personal realtime topics of the signed-in user, held while one
// is signed in and retried with back-off when they fail.
import { topicName } from "../../service/routes";
import type { RealtimeClient } from "../../service/realtime/RealtimeClient";
import { useRealtimeTopics } from "../../service/realtime/useRealtimeTopics";
import type { RealtimeFrame } from "../../service/workspace/dmWorkspace";

export const RETRY_START_MS = 1500;
export const RETRY_MAX_MS = 12000;

const retryDelay = (retries: number) => Math.min(RETRY_START_MS * 2 ** retries, RETRY_MAX_MS);

type FrameHandler = (frame: RealtimeFrame) => void;

export function useWorkspaceTopics(
  userId: string,
  handlers: { dm: FrameHandler; notifications: FrameHandler; calls: FrameHandler },
  client?: RealtimeClient,
) {
  useRealtimeTopics(
    userId
      ? {
          [topicName("dmUser", { userId })]: handlers.dm,
          [topicName("notifications", { userId })]: handlers.notifications,
          [topicName("dmUserCalls", { userId })]: handlers.calls,
        }
      : null,
    { client, retry: retryDelay },
  );
}
