// Wires the room media controller to the window's toggle events, the
// keyboard, the preferences and the LiveKit room's events (named as the
// browser client emits them).
import { watchDeviceChanges, type DeviceChangeSource } from "../devices/deviceChanges";
import { readVoicePrefs, type VoicePrefs } from "../../../service/voice/voicePrefs";
import type { VoiceRoomController } from "./mediaController";
import type { RoomParticipant } from "./roomSurface";
import { onPageEvent } from "../../../service/pageEvents";

export type RoomEvents = { on(event: string, fn: (...args: unknown[]) => void): unknown; off(event: string, fn: (...args: unknown[]) => void): unknown };

const SYNC_EVENTS = [
  "trackPublished", "trackUnpublished", "trackMuted", "trackUnmuted", "trackSubscribed", "trackUnsubscribed",
  "localTrackPublished", "localTrackUnpublished",
];

// A participant's own events (the room does not pass on his speaking change).
type ParticipantEvents = RoomParticipant & Partial<RoomEvents>;
export type SpeakingRoom = RoomEvents & { localParticipant?: ParticipantEvents; remoteParticipants?: Map<string, ParticipantEvents> };

export function bindControllerEvents(
  controller: VoiceRoomController,
  room: SpeakingRoom,
  target: EventTarget = window,
  devices?: DeviceChangeSource,
  doc: Document = document,
): () => void {
  let prefs: VoicePrefs = readVoicePrefs();
  const handlers: [EventTarget, string, EventListener][] = [];
  const on = (t: EventTarget, name: string, fn: EventListener) => {
    t.addEventListener(name, fn);
    handlers.push([t, name, fn]);
  };
  const pageEvents = [
    onPageEvent("voiceMicToggle", () => void controller.toggleMic(), { target }),
    onPageEvent("voiceDeafenToggle", () => void controller.toggleDeafen(), { target }),
    onPageEvent("voiceCamToggle", () => void controller.toggleCamera(), { target }),
    onPageEvent("voiceScreen", () => void controller.toggleScreen(), { target }),
    onPageEvent("voiceServerModeration", (detail) => controller.onServerModeration((detail ?? {}) as Record<string, unknown>), { target }),
    onPageEvent("voicePrefs", () => {
      const previous = prefs;
      prefs = readVoicePrefs();
      void controller.prefsPass(true, previous);
    }, { target }),
    onPageEvent("voiceParticipantPrefs", () => controller.applyRemoteAudio(), { target }),
    onPageEvent("voiceUi", () => controller.onRecordChanged(), { target }),
  ];
  // Another tab's preferences or record.
  on(target, "storage", () => {
    controller.onRecordChanged();
    const previous = prefs;
    prefs = readVoicePrefs();
    void controller.prefsPass(false, previous);
  });
  on(target, "blur", () => controller.releasePushToTalk());
  on(doc, "visibilitychange", () => {
    if (doc.visibilityState === "hidden") controller.releasePushToTalk();
  });
  on(target, "keydown", (e) => controller.onKeyDown(e as KeyboardEvent));
  on(target, "keyup", (e) => controller.onKeyUp(e as KeyboardEvent));

  const speakingOf = new Map<ParticipantEvents, (speaking: unknown) => void>();
  const listen = (p: ParticipantEvents | undefined) => {
    if (!p || typeof p.on !== "function" || speakingOf.has(p)) return;
    const fn = (speaking: unknown) => controller.onSpeakingChanged(p, speaking === true);
    p.on("isSpeakingChanged", fn as never);
    speakingOf.set(p, fn);
  };
  const unlisten = (p: ParticipantEvents | undefined) => {
    const fn = p && speakingOf.get(p);
    if (!p || !fn) return;
    p.off?.("isSpeakingChanged", fn as never);
    speakingOf.delete(p);
  };
  listen(room.localParticipant);
  for (const p of room.remoteParticipants?.values() ?? []) listen(p);

  const roomHandlers: [string, (...args: unknown[]) => void][] = [
    ["participantConnected", (p) => {
      listen(p as ParticipantEvents);
      controller.onParticipantConnected(p as RoomParticipant);
    }],
    ["participantDisconnected", (p) => {
      unlisten(p as ParticipantEvents);
      controller.scheduleSync(true);
    }],
    ["activeSpeakersChanged", () => controller.onActiveSpeakersChanged()],
    // The participants already in the room when it connects arrive without
    // a join event of their own.
    ["connectionStateChanged", () => {
      for (const p of room.remoteParticipants?.values() ?? []) listen(p);
      controller.onConnectionStateChanged();
    }],
    ["trackSubscribed", () => controller.applyRemoteAudio()],
    ["connectionQualityChanged", (quality, participant) => {
      if ((participant as { isLocal?: boolean } | undefined)?.isLocal) controller.onLocalQuality(String(quality));
    }],
    ...SYNC_EVENTS.map((name) => [name, () => controller.scheduleSync(false)] as [string, () => void]),
  ];
  for (const [name, fn] of roomHandlers) room.on(name, fn);
  const unwatchDevices = watchDeviceChanges(() => controller.onMediaDeviceChange(), devices);
  return () => {
    unwatchDevices();
    for (const off of pageEvents) off();
    for (const [t, name, fn] of handlers) t.removeEventListener(name, fn);
    for (const [name, fn] of roomHandlers) room.off(name, fn);
    for (const p of [...speakingOf.keys()]) unlisten(p);
  };
}
