import type { Category, Channel } from "./serverRecords";

export function channel(id: string, patch: Partial<Channel> = {}): Channel {
  return {
    id,
    type: "text",
    name: id,
    description: "",
    position: 0,
    category_id: null,
    is_restricted: false,
    stream_is_live: false,
    bitrate: 64000,
    user_limit: 0,
    permission_overwrites: [],
    ...patch,
  };
}

export function category(id: string, position: number): Category {
  return { id, name: id, position };
}
