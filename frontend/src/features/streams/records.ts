// Stream room records, checked as they arrive.

import { finiteNumber, record, text } from "../../lib/decode";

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

export function parseRoomState(value: unknown): StreamRoomState {
  const r = record(value);
  return {
    is_live: r.is_live === true,
    can_watch: r.can_watch === true,
    can_launch: r.can_launch === true,
    can_send_chat: r.can_send_chat === true,
    can_manage_chat: r.can_manage_chat === true,
    channel_name: text(r.channel_name),
    viewer_count: Math.max(0, finiteNumber(r.viewer_count)),
    active_input_type: text(r.active_input_type),
    started_at: text(r.started_at),
    plan: text(r.plan),
    available_profiles: Array.isArray(r.available_profiles)
      ? r.available_profiles
          .map((p) => record(p))
          .filter((p) => text(p.key))
          .map((p) => ({ key: text(p.key), label: text(p.label), max_bitrate_kbps: finiteNumber(p.max_bitrate_kbps) }))
      : [],
  };
}

export function parseViewerToken(value: unknown): ViewerToken | null {
  const r = record(value);
  const url = text(r.url);
  const token = text(r.token);
  return url && token ? { url, token } : null;
}

export function parseLaunchData(value: unknown): LaunchData {
  const r = record(value);
  return {
    whip_url: text(r.whip_url),
    whip_token: text(r.whip_token),
    rtmp_url: text(r.rtmp_url),
    rtmp_stream_key: text(r.rtmp_stream_key),
  };
}
