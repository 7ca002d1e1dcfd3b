// The workspace's direct-message threads: the list, the threads that just
// got a message, the open chats' listeners and the direct-message topic's
// events, gathered a frame at a time.
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from "react";

import { EVENTS } from "../../service/contract";
import type { RealtimeFrame, ThreadEventListener } from "../../service/workspace/dmWorkspace";
import { frameBatch, type FrameScheduler } from "../../lib/frameBatch";
import * as api from "./api";
import { pageVisible } from "./pageVisible";
import { readMarker } from "./readMarks";
import { mergeThreads, messagePreview, sortThreads, upsertThreadInto, type DirectMessage, type Thread } from "../../service/workspace/records";

export const RECENT_THREAD_MS = 3200;


export type ThreadsHandle = {
  threads: Thread[];
  // Current at once, for event handlers that run before the next render.
  threadsRef: MutableRefObject<Thread[]>;
  recentThreadIds: string[];
  openThreadId: string;
  setThreadList: (next: Thread[]) => void;
  upsertThread: (thread: Thread) => void;
  subscribeThreadEvents: (threadId: string, listener: ThreadEventListener) => () => void;
  toThreadListeners: (threadId: string, frame: RealtimeFrame) => void;
  markThreadReadSoon: (threadId: string) => void;
  onDmEvent: (frame: RealtimeFrame) => void;
};

// `schedule` says when gathered direct-message events are handled (the next frame by default).
export function useThreads(userId: string, openPeerId: string, schedule?: FrameScheduler): ThreadsHandle {
  const [threads, setThreads] = useState<Thread[]>([]);
  const [recentThreadIds, setRecentThreadIds] = useState<string[]>([]);
  const threadsRef = useRef<Thread[]>([]);
  threadsRef.current = threads;
  const recentTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const threadListeners = useRef(new Map<string, Set<ThreadEventListener>>());

  useEffect(() => {
    const timers = recentTimers.current;
    return () => {
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  // The ref is current at once, for event handlers that run before the
  // next render.
  const setThreadList = useCallback((next: Thread[]) => {
    const merged = mergeThreads(threadsRef.current, sortThreads(next));
    threadsRef.current = merged;
    setThreads(merged);
  }, []);

  const openThreadId = useMemo(
    () => (openPeerId ? (threads.find((t) => t.peer?.id === openPeerId)?.id ?? "") : ""),
    [openPeerId, threads],
  );

  const markRecent = useCallback((threadId: string) => {
    const timers = recentTimers.current;
    const running = timers.get(threadId);
    if (running) clearTimeout(running);
    setRecentThreadIds((ids) => (ids.includes(threadId) ? ids : [...ids, threadId]));
    timers.set(
      threadId,
      setTimeout(() => {
        timers.delete(threadId);
        setRecentThreadIds((ids) => ids.filter((id) => id !== threadId));
      }, RECENT_THREAD_MS),
    );
  }, []);

  const upsertThread = useCallback((thread: Thread) => {
    if (!thread?.id) return;
    const next = upsertThreadInto(threadsRef.current, thread);
    threadsRef.current = next;
    setThreads(next);
  }, []);

  const toThreadListeners = (threadId: string, frame: RealtimeFrame) => {
    for (const listener of [...(threadListeners.current.get(threadId) ?? [])]) {
      try {
        listener(frame);
      } catch {
        // one listener's fault stays its own
      }
    }
  };

  // The direct-message topic's events of one frame, handled together: one
  // change of the threads (each changed thread put in place once), one read
  // mark per open thread, whatever the flood.
  const onDmFrames = (frames: RealtimeFrame[]) => {
    const before = threadsRef.current;
    const changed = new Map<string, Thread>();
    const reads = new Set<string>();
    const recent = new Set<string>();
    const visible = pageVisible();
    for (const frame of frames) {
      const data = frame.data;
      if (!data || typeof data !== "object") continue;
      if (frame.type === EVENTS.dmThreadCreated || frame.type === EVENTS.dmThreadUpdated) {
        if ((data as Thread).id) changed.set((data as Thread).id, data as Thread);
        continue;
      }
      if (frame.type !== EVENTS.dmMessageCreated && frame.type !== EVENTS.dmMessageUpdated && frame.type !== EVENTS.dmMessageDeleted) continue;
      const threadId = String((data as DirectMessage).thread_id ?? "").trim();
      if (!threadId) continue;
      toThreadListeners(threadId, frame);
      // An edit is not news: only a new message moves the thread and counts.
      if (frame.type !== EVENTS.dmMessageCreated) continue;
      const message = data as DirectMessage;
      const fromPeer = String(message.author_id) !== userId;
      const activeVisible = threadId === openThreadId && visible;
      const known = changed.get(threadId) ?? before.find((t) => t.id === threadId);
      if (known) {
        changed.set(threadId, {
          ...known,
          last_message: messagePreview(message) || known.last_message,
          last_message_at: message.created_at ?? known.last_message_at,
          unread_count: (known.unread_count ?? 0) + (fromPeer && !activeVisible ? 1 : 0),
        });
      }
      if (!fromPeer) continue;
      if (activeVisible) reads.add(threadId);
      else recent.add(threadId);
    }
    let list = before;
    for (const thread of changed.values()) list = upsertThreadInto(list, thread);
    if (list !== threadsRef.current) {
      threadsRef.current = list;
      setThreads(list);
    }
    for (const threadId of reads) readMarks.mark(threadId);
    for (const threadId of recent) markRecent(threadId);
  };
  const readMarks = useMemo(() => readMarker((threadId) => void api.markThreadRead(threadId).catch(() => {})), []);
  useEffect(() => () => readMarks.stop(), [readMarks]);
  const dmFramesHandler = useRef(onDmFrames);
  dmFramesHandler.current = onDmFrames;
  const dmFrames = useMemo(() => frameBatch<RealtimeFrame>((frames) => dmFramesHandler.current(frames), schedule), [schedule]);
  useEffect(() => () => dmFrames.cancel(), [dmFrames]);

  const subscribeThreadEvents = useCallback((threadId: string, listener: ThreadEventListener) => {
    const map = threadListeners.current;
    let set = map.get(threadId);
    if (!set) {
      set = new Set();
      map.set(threadId, set);
    }
    const listeners = set;
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
      if (listeners.size === 0 && map.get(threadId) === listeners) map.delete(threadId);
    };
  }, []);

  return {
    threads,
    threadsRef,
    recentThreadIds,
    openThreadId,
    setThreadList,
    upsertThread,
    subscribeThreadEvents,
    toThreadListeners,
    markThreadReadSoon: readMarks.mark,
    onDmEvent: (frame) => dmFrames.push(frame),
  };
}
