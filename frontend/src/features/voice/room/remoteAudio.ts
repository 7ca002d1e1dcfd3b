// How each remote participant's audio is played: muted, subscribed, its
// gain, and whether it needs the page's playback context to go above 100 %.
import { isNativeScreenSender, participantUserId } from "./identity";
import type { RoomParticipant } from "./roomSurface";
import type { ParticipantPrefs } from "../records/participantPrefs";

export type AudioPlan = {
  participantSid: string;
  userId: string;
  trackSid: string;
  source: string;
  muted: boolean;
  subscribed: boolean;
  gain: number;
  routed: boolean;
};

export type AudioPlanInput = {
  participants: RoomParticipant[];
  deafened: boolean;
  nativeScreenAudio: boolean;
  selfUserId: string;
  speakerFactor: number;
  participantPrefs: Record<string, ParticipantPrefs>;
};

const ROUTE_ABOVE = 1.01;

function clamp(value: number, low: number, high: number): number {
  return Number.isFinite(value) ? Math.min(high, Math.max(low, value)) : low;
}

export function planRemoteAudio(input: AudioPlanInput): AudioPlan[] {
  const plans: AudioPlan[] = [];
  for (const p of input.participants) {
    const userId = participantUserId(p);
    if (!userId) continue;
    const prefs = input.participantPrefs[userId];
    const hidden = prefs?.muted === true;
    const ownSender = isNativeScreenSender(p) && userId === input.selfUserId;
    for (const pub of p.trackPublications.values()) {
      if (pub.kind !== "audio") continue;
      const screenAudio = pub.source === "screen_share_audio";
      const muted =
        input.deafened || hidden || (screenAudio && ownSender) || (input.nativeScreenAudio && (pub.source === "microphone" || screenAudio));
      const gain = muted ? 0 : clamp(((prefs?.volume ?? 100) / 100) * input.speakerFactor, 0, 2);
      plans.push({
        participantSid: p.sid,
        userId,
        trackSid: pub.trackSid ?? "",
        source: pub.source,
        muted,
        subscribed: !input.nativeScreenAudio && !input.deafened,
        gain,
        routed: !muted && gain > ROUTE_ABOVE,
      });
    }
  }
  return plans;
}
