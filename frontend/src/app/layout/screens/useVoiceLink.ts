// The layout's side of the voice connection: the automatic join of a routed
// voice channel the user just picked, the names of the connection, and the
// forced leave when its server becomes unavailable.
import { useEffect, useRef, useState } from "react";

import type { ServerStructure } from "../../../service/community/serverRecords";
import { patchVoiceUi } from "../../../service/voice/voiceUi";
import { useOptionalVoice } from "../../../features/voice";
import { getServerForNames } from "../api";
import { AutoJoinController, type EventIntent } from "../../../service/autoJoin";
import { pageLog } from "../pageLog";
import { isValidServerId } from "../routeAreas";
import { unavailableLogLevel, type ServerUnavailableNotice } from "../../../service/serverUnavailable";
import { leavesOnUnavailable, refreshVoiceNames, voiceNames } from "../voiceLink";
import { onPageEvent } from "../../../service/pageEvents";

export function useVoiceLink(serverId: string | null, channelId: string | null, details: ServerStructure | null) {
  const voiceApi = useOptionalVoice();
  const voice = voiceApi?.voice ?? null;
  const voiceRef = useRef(voiceApi);
  voiceRef.current = voiceApi;
  const detailsRef = useRef(details);
  detailsRef.current = details;
  const [intents, setIntents] = useState(0);

  const [controller] = useState(
    () =>
      new AutoJoinController({
        session: sessionStorage,
        voice: () => {
          const v = voiceRef.current?.voice;
          return { kind: v?.kind === "server" ? "server" : v?.kind === "dm" ? "call" : null, serverId: v?.serverId ?? "", channelId: v?.channelId ?? "", state: v?.status ?? "idle" };
        },
        join: (s, c) => {
          const names = voiceNames(detailsRef.current, c);
          void voiceRef.current?.joinVoice(s, c, names);
        },
      }),
  );

  // The sidebar's intent event; it may name the channel already routed.
  useEffect(() => {
    const on = (intent: unknown) => {
      const detail = intent as EventIntent | null;
      if (!detail?.serverId || !detail.channelId) return;
      controller.noteIntent(detail);
      setIntents((n) => n + 1);
    };
    return onPageEvent("voiceAutoJoinIntent", on);
  }, [controller]);

  const channel = details && details.id === serverId ? details.channels.find((c) => c.id === channelId) ?? null : null;
  const channelType = channel?.type ?? "";
  const status = voice?.status ?? "idle";
  const voiceChannel = voice?.channelId ?? "";
  useEffect(() => {
    if (!voiceRef.current || !serverId || !isValidServerId(serverId) || !channelId || !channelType) return;
    controller.decide({ serverId, channelId, channelType });
  }, [controller, serverId, channelId, channelType, status, voiceChannel, intents]);

  // A server connection's names: from the open server's details, else read
  // from the service while the connection lasts.
  const live = voice?.kind === "server" && status !== "idle";
  const voiceServer = live ? (voice?.serverId ?? "") : "";
  const openHere = !!voiceServer && voiceServer === serverId && details?.id === serverId;
  useEffect(() => {
    if (!voiceServer) return;
    if (openHere) {
      patchVoiceUi(voiceNames(detailsRef.current, voiceChannel));
      return;
    }
    return refreshVoiceNames(voiceServer, voiceChannel, {
      getServer: getServerForNames,
      apply: patchVoiceUi,
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    });
  }, [voiceServer, voiceChannel, openHere, details]);

  // A server that became unavailable: leave its voice without telling the service.
  useEffect(() => {
    const on = (detail: unknown) => {
      const notice = detail as ServerUnavailableNotice | null;
      const api = voiceRef.current;
      if (!notice?.serverId || !api || !leavesOnUnavailable(api.voice, notice.serverId)) return;
      pageLog(unavailableLogLevel(notice.reason), "leaving active voice after server became unavailable", "shell", notice);
      api.leaveVoice({ notifyRemote: false });
    };
    return onPageEvent("serverUnavailable", on);
  }, []);
}
