// The share follows the voice room: leaving the call, a blocked account or
// server, a layout that forbids sharing, or a room that is lost or replaced
// by another one stops it.
import { isDirectCall } from "./presets";
import { text } from "../../lib/decode";
import { sessionActive, type ShareCore, type TimerId } from "./shareCore";
import { shareTexts } from "./texts";
import { voiceRoute, type VoiceRoom } from "./voiceRecord";

export const ROOM_LOSS_GRACE_MS = 2000;

// The native sender's credentials come from a server voice channel's token
// route; a direct-message call (or no voice room at all) has none.
export function noRoomReason(voice: VoiceRoom): string {
  return isDirectCall(voice.scope) || !voiceRoute(voice.routePath) ? shareTexts.noServerRoom : "";
}

function roomPresent(voice: VoiceRoom): boolean {
  return !!voice.roomName && !!voice.liveKitUrl && !!voice.liveKitToken;
}

export class RoomFollow {
  private roomLossTimer: TimerId | null = null;

  constructor(
    private readonly core: ShareCore,
    private readonly stopForReason: (reason: string) => Promise<void>,
  ) {}

  onVoiceLeave() {
    if (!this.core.takesOver()) return;
    this.cancelRoomLoss();
    void this.stopForReason("");
  }

  // The voice connection announces the user's own leave of a channel as it
  // happens: a leave, a switch to another channel or a call, a room that
  // ended. The voice record follows only once the old room is gone and the
  // new one has its token, and a record without a room is given the grace
  // period, so waiting for it would keep the screen in the room the user
  // left for seconds. The leave of the share's own channel ends it at once.
  onPresenceLocal(detail: Record<string, unknown>) {
    const core = this.core;
    const share = core.shareRoute;
    if (!core.takesOver() || !share || detail.action !== "leave") return;
    if (text(detail.serverId) !== share.serverId || text(detail.channelId) !== share.channelId) return;
    this.cancelRoomLoss();
    void this.stopForReason("");
  }

  onSessionBlocked(detail: Record<string, unknown>) {
    if (!this.core.takesOver()) return;
    void this.stopForReason(text(detail.reason) || shareTexts.accountBlocked);
  }

  onServerUnavailable(detail: Record<string, unknown>) {
    if (!this.core.takesOver()) return;
    const route = voiceRoute(this.core.voice().routePath);
    if (!route || text(detail.serverId) !== route.serverId) return;
    const reason =
      text(detail.message) ||
      (detail.reason === "platform_blocked" ? shareTexts.serverBlockedStopped : shareTexts.serverGoneStopped);
    void this.stopForReason(reason);
  }

  onLayoutFlag() {
    if (!this.core.takesOver() || !sessionActive(this.core.s.session)) return;
    const reason = this.core.blockReason();
    if (reason) void this.stopForReason(reason);
  }

  // The voice room is lost when its name, address or token stays missing
  // for the grace period while a share runs. A record that names another
  // room (the user joined another channel or a call) ends the share at once:
  // it would otherwise go on publishing into the room the user left.
  checkRoom() {
    const core = this.core;
    if (!core.takesOver()) return;
    const voice = core.voice();
    if (this.roomHeld(voice)) {
      this.cancelRoomLoss();
      return;
    }
    if (!sessionActive(core.s.session)) return;
    if (roomPresent(voice)) {
      this.cancelRoomLoss();
      void this.stopForReason("");
      return;
    }
    if (this.roomLossTimer !== null) return;
    this.roomLossTimer = core.timers.setTimeout(() => {
      this.roomLossTimer = null;
      if (!this.roomHeld(core.voice())) void this.stopForReason("");
    }, ROOM_LOSS_GRACE_MS);
  }

  // Whether the voice record holds the room the share publishes into.
  private roomHeld(voice: VoiceRoom): boolean {
    if (!roomPresent(voice)) return false;
    const share = this.core.shareRoute;
    if (!share) return true;
    const route = voiceRoute(voice.routePath);
    return !isDirectCall(voice.scope) && route?.serverId === share.serverId && route?.channelId === share.channelId;
  }

  cancelRoomLoss() {
    if (this.roomLossTimer !== null) this.core.timers.clearTimeout(this.roomLossTimer);
    this.roomLossTimer = null;
  }
}
