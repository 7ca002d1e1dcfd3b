// Stream room records, checked as they arrive.

export interface StreamProfile {
  key: string;
  label: string;
  max_bitrate_kbps: number;
}

export interface StreamRoomState {
  is_live: boolean;
  can_watch: boolean;
  can_launch: boolean;
  can_send_chat: boolean;
  can_manage_chat: boolean;
  channel_name: string;
  viewer_count: number;
  active_input_type: string;
  started_at: string;
  plan: string;
  available_profiles: StreamProfile[];
}

export interface ViewerToken {
  url: string;
  token: string;
}

export interface LaunchData {
  whip_url: string;
  whip_token: string;
  rtmp_url: string;
  rtmp_stream_key: string;
}

type Raw = Record<string, unknown>;
const asRecord = (v: unknown): Raw => (v && typeof v === "object" && !Array.isArray(v) ? (v as Raw) : {});
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function parseRoomState(value: unknown): StreamRoomState {
  const r = asRecord(value);
  return {
    is_live: r.is_live === true,
    can_watch: r.can_watch === true,
    can_launch: r.can_launch === true,
    can_send_chat: r.can_send_chat === true,
    can_manage_chat: r.can_manage_chat === true,
    channel_name: str(r.channel_name),
    viewer_count: Math.max(0, num(r.viewer_count)),
    active_input_type: str(r.active_input_type),
    started_at: str(r.started_at),
    plan: str(r.plan),
    available_profiles: Array.isArray(r.available_profiles)
      ? r.available_profiles
          .map((p) => asRecord(p))
          .filter((p) => str(p.key))
          .map((p) => ({ key: str(p.key), label: str(p.label), max_bitrate_kbps: num(p.max_bitrate_kbps) }))
      : [],
  };
}

export function parseViewerToken(value: unknown): ViewerToken | null {
  const r = asRecord(value);
  const url = str(r.url);
  const token = str(r.token);
  return url && token ? { url, token } : null;
}

export function parseLaunchData(value: unknown): LaunchData {
  const r = asRecord(value);
  return {
    whip_url: str(r.whip_url),
    whip_token: str(r.whip_token),
    rtmp_url: str(r.rtmp_url),
    rtmp_stream_key: str(r.rtmp_stream_key),
  };
}
