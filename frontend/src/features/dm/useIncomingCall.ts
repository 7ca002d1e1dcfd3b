// The call a peer starts in one of the user's threads, from the call topic,
// until it ends or the user answers it.
import { useCallback, useState, type MutableRefObject } from "react";

import { EVENTS } from "../../service/contract";
import type { CallEvent, IncomingCall, Thread } from "../../service/workspace/records";
import type { RealtimeFrame } from "../../service/workspace/dmWorkspace";

export type CallEventContext = {
  userId: string;
  threadsRef: MutableRefObject<Thread[]>;
  gone: MutableRefObject<boolean>;
  // A call in a thread not yet known waits for the reload that brings it.
  reloadAll: () => Promise<void>;
  toThreadListeners: (threadId: string, frame: RealtimeFrame) => void;
};

export type IncomingCallHandle = {
  incomingCall: IncomingCall | null;
  clearIncomingCall: () => void;
  onCallEvent: (frame: RealtimeFrame, context: CallEventContext) => void;
};

export function useIncomingCall(): IncomingCallHandle {
  const [incomingCall, setIncomingCall] = useState<IncomingCall | null>(null);
  const clearIncomingCall = useCallback(() => setIncomingCall(null), []);

  const onCallEvent: IncomingCallHandle["onCallEvent"] = (frame, { userId, threadsRef, gone, reloadAll, toThreadListeners }) => {
    const data = frame.data as CallEvent | null;
    if (!data || typeof data !== "object") return;
    const threadId = String(data.thread_id ?? "");
    if (frame.type === EVENTS.dmCallStarted) {
      if (String(data.started_by) === userId) return;
      const setFromKnown = () => {
        const thread = threadsRef.current.find((t) => t.id === threadId);
        if (!thread) return;
        setIncomingCall({
          threadId,
          peer: thread.peer,
          startedBy: String(data.started_by),
          createdAt: String(data.created_at ?? ""),
        });
      };
      if (threadsRef.current.some((t) => t.id === threadId)) setFromKnown();
      else
        void reloadAll().then(() => {
          if (!gone.current) setFromKnown();
        });
    } else if (frame.type === EVENTS.dmCallEnded) {
      setIncomingCall((call) => (call && call.threadId === threadId ? null : call));
    }
    // The open chat of the thread hears its calls too.
    if (threadId) toThreadListeners(threadId, frame);
  };

  return { incomingCall, clearIncomingCall, onCallEvent };
}
