// The routed page of a server and its channel: the banned, blocked and
// missing-server screens, a closed channel, or the channel itself (chat,
// stream room or voice room).
import { useEffect, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router-dom";

import { errorRawMessage } from "../../../service/api/errors";
import { defaultChannelRoute } from "../../../service/community/channelTree";
import { structureStore } from "../../../service/community/servers";
import { useServerStructure } from "../../../service/community/useServerStructure";
import type { Channel, ServerStructure } from "../../../service/community/serverRecords";
import { ChannelChat } from "../../../features/chat";
import { StreamRoom } from "../../../features/streams";
import { ChannelScreenSlot, useOptionalVoice } from "../../../features/voice";
import { leavesOnPlatformBlock } from "../voiceLink";
import { getBanStatus, getPlatformBlockStatus } from "../api";
import { channelRights } from "../channelRights";
import type { ChannelRights } from "../../../service/channelRights";
import { announceLayoutFlag, BAN_LAYOUT_KEY, EMPTY_LAYOUT_KEY } from "../layoutFlags";
import { pageLog } from "../pageLog";
import { isValidServerId } from "../routeAreas";
import { classifyStructureFailure, reportServerUnavailable } from "../../../service/serverUnavailable";
import { banTermText, parseBanStatus, parseBlockStatus, russianDateTime, type BanStatus, type BlockStatus } from "../statusRecords";
import { landingTarget } from "../../HubLanding";
import { LeaveServerButton } from "./LeaveServer";
import { MISSING_SERVER_TEXT, WelcomeScreen } from "./WelcomeScreen";

export type ChannelViewProps = { serverId: string; channel: Channel; server: ServerStructure; rights: ChannelRights };

type PageState = {
  serverId: string;
  loading: boolean;
  structure: ServerStructure | null;
  error: string;
  ban: BanStatus | null;
  block: BlockStatus | null;
};

const EMPTY_STATE = (serverId: string): PageState => ({ serverId, loading: true, structure: null, error: "", ban: null, block: null });

const flagDeps = () => ({ storage: localStorage, events: window });

export function BannedScreen({ serverId, ban }: { serverId: string; ban: BanStatus }) {
  return (
    <section className="vl-status-screen" data-screen-part="banned">
      <h1>Вы заблокированы на сервере</h1>
      <p>Доступ к каналам сервера ограничен. Если это ошибка, свяжитесь с администрацией.</p>
      <dl>
        <dt>Причина</dt>
        <dd>{ban.reason.trim() || "Причина не указана"}</dd>
        <dt>Срок</dt>
        <dd data-field="term">{banTermText(ban.banned_until)}</dd>
      </dl>
      <LeaveServerButton serverId={serverId} />
    </section>
  );
}

export function BlockedScreen({ serverId, block }: { serverId: string; block: BlockStatus }) {
  return (
    <section className="vl-status-screen" data-screen-part="platform-blocked">
      <h1>Сервер заблокирован Администрацией</h1>
      <h2>Доступ к серверу ограничен</h2>
      <p>
        Администрация платформы ограничила этот сервер. Ниже показана причина, если она была указана. При желании вы можете покинуть сервер.
      </p>
      <dl>
        <dt>Баннер</dt>
        <dd>Сервер заблокирован администрацией площадки.</dd>
        <dt>Причина</dt>
        <dd>{block.reason.trim() || "Причина не указана администрацией площадки."}</dd>
        <dt>Когда ограничили</dt>
        <dd>{russianDateTime(block.blocked_at) || "Дата недоступна"}</dd>
      </dl>
      <LeaveServerButton serverId={serverId} />
    </section>
  );
}

function ClosedChannel() {
  return (
    <section className="vl-status-screen" data-screen-part="channel-closed">
      <h1>Канал закрыт</h1>
      <p>Этот чат существует на сервере, но ваша роль сейчас не даёт доступа к просмотру.</p>
    </section>
  );
}

function Note({ text }: { text: string }) {
  return <div className="vl-channel-note">{text}</div>;
}

function ChannelView({ channel, serverId, server, rights }: ChannelViewProps) {
  if (channel.type === "voice") return <ChannelScreenSlot serverId={serverId} channelId={channel.id} channel={channel} rights={rights} />;
  if (channel.type === "stream") return <StreamRoom serverId={serverId} channel={channel} plan={server.plan} rights={rights} chat={ChannelChat} />;
  return (
    <ChannelChat
      key={channel.id}
      channelId={channel.id}
      channelName={channel.name}
      canRead={rights.read}
      canWrite={rights.write}
      canAttachFiles={rights.attachFiles}
      canManageMessages={rights.manageMessages}
      plan={server.plan}
    />
  );
}

export function ChannelPage() {
  const params = useParams();
  const serverId = params.hubId ?? "";
  const channelId = params.channelId ?? "";
  const navigate = useNavigate();
  const [state, setState] = useState<PageState>(() => EMPTY_STATE(serverId));
  const blockedReported = useRef("");

  useEffect(() => {
    if (isValidServerId(serverId)) return;
    let alive = true;
    const here = window.location.pathname;
    // A route the user opened meanwhile wins over the landing's answer.
    void landingTarget().then((to) => alive && window.location.pathname === here && navigate(to, { replace: true }));
    return () => {
      alive = false;
    };
  }, [serverId, navigate]);

  useEffect(() => {
    if (!isValidServerId(serverId)) return;
    let alive = true;
    setState(EMPTY_STATE(serverId));
    // The structure is the page's shared one (the sidebar and the top bar show
    // the same copy); this read decides what a failure means here.
    structureStore().open(serverId);
    const structure = structureStore().reload(serverId);
    const ban = getBanStatus(serverId).then(parseBanStatus, () => null);
    const block = getPlatformBlockStatus(serverId).then(parseBlockStatus, () => null);
    void Promise.allSettled([structure, ban, block]).then(async () => {
      if (!alive) return;
      const next: PageState = { ...EMPTY_STATE(serverId), loading: false, ban: await ban, block: await block };
      try {
        next.structure = await structure;
      } catch (e) {
        const raw = errorRawMessage(e);
        const kind = classifyStructureFailure(raw);
        if (kind === "platform-blocked") {
          pageLog("warn", "platform blocked server state detected", "channel-page");
        } else if (kind === "deleted") {
          reportServerUnavailable(
            { serverId, reason: "deleted", source: "channel-page-fetch", message: raw },
            { session: sessionStorage, events: window, log: pageLog },
          );
        } else {
          next.error = (e instanceof Error && e.message) || "Не удалось загрузить сервер";
        }
      }
      if (!alive) return;
      if (next.block?.is_blocked && blockedReported.current !== serverId) {
        blockedReported.current = serverId;
        reportServerUnavailable(
          {
            serverId,
            reason: "platform_blocked",
            source: "channel-page-platform-block-status",
            message: next.block.reason || "server blocked by platform administration",
          },
          { session: sessionStorage, events: window, log: pageLog },
        );
      }
      announceLayoutFlag(flagDeps(), EMPTY_LAYOUT_KEY, { hubId: serverId, empty: !!next.error });
      announceLayoutFlag(flagDeps(), BAN_LAYOUT_KEY, {
        hubId: serverId,
        banned: next.ban?.is_banned === true,
        platformBlocked: next.block?.is_blocked === true,
      });
      setState(next);
    });
    return () => {
      alive = false;
      announceLayoutFlag(flagDeps(), EMPTY_LAYOUT_KEY, { hubId: serverId, empty: false });
      announceLayoutFlag(flagDeps(), BAN_LAYOUT_KEY, { hubId: serverId, banned: false, platformBlocked: false });
    };
  }, [serverId]);

  const current = state.serverId === serverId ? state : EMPTY_STATE(serverId);
  // Every later re-read or local change reaches the page through the shared copy.
  const shared = useServerStructure(serverId).structure;
  const structure = current.structure ? (shared ?? current.structure) : null;
  const channel = structure?.channels.find((c) => c.id === channelId) ?? null;
  // A platform block ends the user's voice on this server, once per server.
  const voiceApi = useOptionalVoice();
  const blockLeft = useRef("");
  const blocked = current.block?.is_blocked === true;
  useEffect(() => {
    if (!blocked || !voiceApi || blockLeft.current === serverId || !leavesOnPlatformBlock(voiceApi.voice, serverId)) return;
    blockLeft.current = serverId;
    pageLog("warn", "forcing voice leave for platform blocked server", "channel-page");
    voiceApi.leaveVoice({ notifyRemote: false });
  }, [blocked, serverId, voiceApi]);

  const usable = !current.loading && !current.error && !current.ban?.is_banned && !current.block?.is_blocked && !!structure;

  useEffect(() => {
    if (usable && structure && (!channelId || !channel)) {
      const to = defaultChannelRoute(structure);
      if (to !== `/hub/${serverId}` || channelId) navigate(to, { replace: true });
    }
  }, [usable, structure, channelId, channel, serverId, navigate]);

  if (!isValidServerId(serverId)) return <Note text="Открываем канал…" />;
  if (current.loading) return <div className="vl-skeleton" data-screen-part="skeleton" aria-busy="true" />;
  if (current.ban?.is_banned) return <BannedScreen serverId={serverId} ban={current.ban} />;
  if (current.block?.is_blocked) return <BlockedScreen serverId={serverId} block={current.block} />;
  if (current.error) return <WelcomeScreen text={MISSING_SERVER_TEXT} notes={false} />;
  if (!structure) return <Note text="Открываем канал…" />;
  if (!channel) return <Note text={channelId ? "Канал не найден" : "Открываем канал…"} />;
  const rights = channelRights(channel);
  if (!rights.view) return <ClosedChannel />;
  return <ChannelView serverId={serverId} channel={channel} server={structure} rights={rights} />;
}
