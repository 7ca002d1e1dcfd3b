// One user's entry in the voice presence of a server's channel, as the
// service's presence list and feed carry it.
export type PresenceEntry = {
  server_id: string;
  channel_id: string;
  user_id: string;
  nickname: string;
  avatar_url: string | null;
  self_muted: boolean;
  self_deafened: boolean;
  server_muted: boolean;
  server_deafened: boolean;
  updated_at: string;
};
