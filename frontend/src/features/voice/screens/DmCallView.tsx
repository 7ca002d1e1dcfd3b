// The call part of a direct-message chat: the banner while the peer's call
// rings, and the call view above the messages while this page's call on the
// thread runs (its chat toggle folds the messages away). A call the peer
// ends is left here without telling the service again.
import { useEffect, useState } from "react";

import { EVENTS } from "../../../service/contract";
import { useOptionalDmWorkspace, type DmWorkspaceValue, type RealtimeFrame } from "../../../service/workspace/dmWorkspace";
import { answerInChat, callEndedOnThread, chatCallShown, declineIncoming } from "../connection/calls";
import { useOptionalVoice, type VoiceContextValue } from "../VoiceProvider";
import { useCallDeps } from "./Calls";
import { VoiceRoomView } from "./VoiceRoomView";
import "./dmCall.css";

type Props = {
  threadId: string;
  peer: { id: string; nickname: string };
  // The peer's profile as the chat read it, for the call privacy rule.
  profile: unknown;
  // The chat's error line.
  onError: (message: string) => void;
};

export function DmCallSlot(props: Props) {
  const voice = useOptionalVoice();
  const workspace = useOptionalDmWorkspace();
  if (!voice || !workspace) return null;
  return <DmCall {...props} voice={voice} workspace={workspace} />;
}

function DmCall({ threadId, peer, profile, onError, voice, workspace }: Props & { voice: VoiceContextValue; workspace: DmWorkspaceValue }) {
  const { connection } = voice;
  const incoming = workspace.incomingCall;
  const deps = useCallDeps(onError, workspace.clearIncomingCall);
  const [collapsed, setCollapsed] = useState(false);
  const shown = chatCallShown(voice.voice, threadId, incoming?.threadId ?? null);

  useEffect(() => {
    if (!threadId) return;
    return workspace.subscribeThreadEvents(threadId, (frame: RealtimeFrame) => {
      if (frame.type === EVENTS.dmCallEnded) callEndedOnThread(connection, threadId);
    });
  }, [workspace, connection, threadId]);

  useEffect(() => {
    if (shown !== "view") setCollapsed(false);
  }, [shown]);

  if (shown === "none") return null;
  const nickname = peer.nickname || String(incoming?.peer?.nickname ?? "");
  if (shown === "banner" && incoming) {
    const call = { threadId, peer: { id: peer.id, nickname }, startedBy: incoming.startedBy, createdAt: incoming.createdAt };
    return (
      <div className="vl-dm-call-banner" role="alert" data-part="dm-call-banner">
        <strong>Входящий звонок</strong>
        <span>{nickname} звонит тебе</span>
        <div className="vl-dm-call-banner-actions">
          <button type="button" onClick={() => void declineIncoming(deps, call)}>
            Позже
          </button>
          <button type="button" data-action="dm-call-answer" onClick={() => void answerInChat(deps, call, profile)}>
            Ответить
          </button>
        </div>
      </div>
    );
  }
  return (
    <div className="vl-dm-call" data-part="dm-call" data-chat-collapsed={collapsed ? "1" : "0"}>
      <VoiceRoomView call={{ peerNickname: voice.voice.peerNickname || nickname, chatCollapsed: collapsed, onToggleChat: () => setCollapsed((c) => !c) }} />
    </div>
  );
}
