// The narrow window (767 px or less) shows one pane at a time: which pane a
// back button leads to and what it reads, and the header's title lines.
import type { NarrowPane } from "./layoutColumns";
import { isDmArea } from "./routeAreas";

export type RailSection = "servers" | "dm";

export interface NarrowBack {
  label: string;
  to: NarrowPane;
}

// From details back to the chat; from the content to the channel list in a
// server, else to the lists; the lists lead back to the rail.
export function narrowBack(pane: NarrowPane, inServer: boolean, hasSidebar: boolean): NarrowBack | null {
  if (pane === "details") return { label: "Назад к чату", to: "content" };
  if (pane === "content") {
    if (inServer) return { label: "К каналам", to: "sidebar" };
    return { label: "К спискам", to: hasSidebar ? "sidebar" : "rail" };
  }
  if (pane === "sidebar") return { label: "К спискам", to: "rail" };
  return null;
}

export interface TitleInput {
  path: string;
  peerNickname: string;
  serverName: string;
  channelName: string;
  inServer: boolean;
}

export function narrowTitles(input: TitleInput): { title: string; subtitle: string } {
  if (isDmArea(input.path)) {
    const thread = input.path.startsWith("/dm/");
    return { title: (thread && input.peerNickname) || "Личные сообщения", subtitle: thread ? "Приватный чат" : "Друзья и диалоги" };
  }
  if (input.inServer) {
    return {
      title: input.channelName || input.serverName,
      subtitle: input.channelName ? input.serverName : "Навигация по серверу",
    };
  }
  if (input.path.startsWith("/hub/discover")) return { title: "Серверы", subtitle: "Публичные серверы" };
  return { title: "Velmora", subtitle: "" };
}

// The detail of a mobileNavigate page event, checked field by field.
export function readMobileNavigate(detail: unknown): { railSection: RailSection | null; screen: NarrowPane | null } {
  const d = detail && typeof detail === "object" ? (detail as Record<string, unknown>) : {};
  const railSection = d.railSection === "servers" || d.railSection === "dm" ? d.railSection : null;
  const screen = d.screen === "rail" || d.screen === "sidebar" || d.screen === "content" || d.screen === "details" ? d.screen : null;
  return { railSection, screen };
}
