// Where the share publishes: the voice room's publish context (its address
// and a token of the share's own) handed to the host's publisher, and the
// room bound to the host's bridge.
import { NATIVE_PUBLISH_TOKEN_BODY, screenShareRaisedEvents as raised } from "./contractDraft";
import { normaliseLiveKitUrl } from "./liveKitUrl";
import { errorMessage, mergePublisher, readBridge, type BridgeState, type PublishContext } from "./records";
import { isRecord, text } from "../../lib/decode";
import { first, Superseded, type ShareCore } from "./shareCore";
import { shareTexts } from "./texts";
import type { VoiceMark } from "./voiceMark";
import { voiceRoute } from "./voiceRecord";

export type RoomBindingRequest = { roomName?: string; serverName?: string; channelName?: string; connected?: boolean };

export class PublishTarget {
  // The warming that runs, for a start to wait on.
  warmRound: Promise<void> | null = null;

  constructor(
    private readonly core: ShareCore,
    private readonly mark: VoiceMark,
    private readonly syncPolicy: () => void,
  ) {}

  // The context of the voice room the share goes to. A kept one serves only
  // while it names the voice route's server and channel and carries a token
  // of its own (not the voice room's); otherwise the service is asked, so a
  // share after a channel switch goes to the new room.
  async preparePublishContext(): Promise<PublishContext | null> {
    const core = this.core;
    const voice = core.voice();
    const route = voiceRoute(voice.routePath);
    const kept = core.context;
    const sameRoom = !route || (kept?.serverId === route.serverId && kept?.channelId === route.channelId);
    if (kept && kept.token && kept.token !== voice.liveKitToken && sameRoom) return kept;
    if (!route) return null;
    const generation = core.generation;
    const answer = await core.deps.service("voiceServerToken", {
      params: { serverId: route.serverId, channelId: route.channelId },
      body: NATIVE_PUBLISH_TOKEN_BODY,
    });
    core.checkCurrent(generation);
    const fields = isRecord(answer) ? answer : {};
    const protocol = core.deps.pageProtocol?.() ?? pageProtocolNow();
    const liveKitUrl = first(
      normaliseLiveKitUrl(voice.liveKitUrl, protocol),
      normaliseLiveKitUrl(text(fields.url), protocol),
      normaliseLiveKitUrl(core.deps.runtimeLiveKitUrl?.() ?? "", protocol),
    );
    const token = text(fields.token);
    const roomName = text(fields.room);
    if (!liveKitUrl || !token || !roomName) throw new Error(shareTexts.contextIncomplete);
    const context: PublishContext = {
      liveKitUrl,
      token,
      roomName,
      serverId: route.serverId,
      channelId: route.channelId,
      serverName: voice.serverName,
      channelName: voice.channelName,
      desktopSenderBootstrapJson: isRecord(fields.desktop_sender) ? JSON.stringify(fields.desktop_sender) : "",
    };
    core.context = context;
    this.mark.setPublisher(mergePublisher(core.s.publisher, await core.deps.host.publisher.setContext(context)));
    core.checkCurrent(generation);
    this.syncPolicy();
    return context;
  }

  async bindRoom(request: RoomBindingRequest = {}, context: PublishContext | null = this.core.context): Promise<BridgeState | null> {
    const core = this.core;
    const voice = core.voice();
    const bridge = core.s.bridge;
    const roomName = first(request.roomName, bridge.roomName, context?.roomName);
    if (!roomName) return null;
    const generation = core.generation;
    const answer = await core.deps.host.bridge.bindRoom({
      roomName,
      serverName: first(request.serverName, bridge.serverName, context?.serverName, voice.serverName),
      channelName: first(request.channelName, bridge.channelName, context?.channelName, voice.channelName),
      connected: request.connected ?? true,
    });
    core.checkCurrent(generation);
    const next = readBridge(answer);
    core.update({ bridge: next });
    return next;
  }

  // While the picker is open, the context and room are readied ahead of a
  // start; failures here are left for the start to meet.
  warmContext() {
    if (this.warmRound || this.core.foreignSession) return;
    this.warmRound = (async () => {
      try {
        const context = await this.preparePublishContext();
        if (context) await this.bindRoom({ connected: true }, context);
      } catch {
        // the start prepares them again
      } finally {
        this.warmRound = null;
      }
    })();
  }

  // The voice room names the room it joined.
  async onPublishRoom(detail: Record<string, unknown>) {
    try {
      const bridge = await this.bindRoom({
        roomName: text(detail.roomName),
        serverName: text(detail.serverName),
        channelName: text(detail.channelName),
        connected: typeof detail.connected === "boolean" ? detail.connected : undefined,
      });
      if (bridge) this.core.raise(raised.roomBound, bridge);
    } catch (err) {
      if (err instanceof Superseded) return;
      this.core.update({ error: errorMessage(err) || shareTexts.roomBindFailed });
    }
  }

  // The voice room hands over a publish context of its own.
  async onPublishContext(detail: Record<string, unknown>) {
    const core = this.core;
    const context: PublishContext = {
      liveKitUrl: text(detail.liveKitUrl),
      token: text(detail.token),
      roomName: text(detail.roomName),
      serverId: text(detail.serverId),
      channelId: text(detail.channelId),
      serverName: text(detail.serverName),
      channelName: text(detail.channelName),
      desktopSenderBootstrapJson: "",
    };
    const generation = core.generation;
    try {
      core.context = context;
      const publisher = mergePublisher(core.s.publisher, await core.deps.host.publisher.setContext(context));
      core.checkCurrent(generation);
      this.mark.setPublisher(publisher);
      if (!core.s.bridge.roomName && context.roomName) await this.bindRoom({ roomName: context.roomName }, context);
      core.raise(raised.publisher, core.s.publisher);
      this.syncPolicy();
    } catch (err) {
      if (err instanceof Superseded) return;
      core.update({ error: errorMessage(err) || shareTexts.contextBindFailed });
    }
  }
}

function pageProtocolNow(): string {
  return typeof window === "undefined" ? "http:" : window.location.protocol;
}
