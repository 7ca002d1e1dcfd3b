import { act, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { stubPictureService, underApiBase } from "../../../ui/avatar/testAvatars";
import type { RoomParticipant } from "../room/roomSurface";
import type { Tile } from "../roomView/tiles";
import { ParticipantAvatar } from "./participantParts";
import { VoiceTile } from "./VoiceRoomView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function tileOf(identity: string): Tile {
  const p: RoomParticipant = { sid: `PA_${identity}`, identity, trackPublications: new Map() };
  return { key: `${p.sid}:avatar`, kind: "avatar", participant: p, displayParticipant: p };
}

const places: [string, (url: string) => ReactNode][] = [
  ["a room tile", (url) => <VoiceTile tile={tileOf("u1")} local={false} self={null} members={{ u1: { nickname: "Анна Ковалёва", avatar_url: url } }} speaking={false} compact={false} onFocus={() => {}} />],
  ["a participant row", (url) => <ParticipantAvatar entry={{ nickname: "Анна Ковалёва", avatar_url: url } as Parameters<typeof ParticipantAvatar>[0]["entry"]} />],
];

afterEach(() => vi.unstubAllGlobals());

describe("voice avatars", () => {
  it.each(places.flatMap(([place, render]) => [
    [place, "good", render] as const,
    [place, "broken", render] as const,
  ]))("%s draws a %s avatar the service names by path, or the initials", async (place, kind, render) => {
    const fetched = stubPictureService();
    const path = `/media/avatars/${kind}-${place.replace(/\s/g, "-")}.png`;
    const container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    await act(async () => root.render(render(path)));
    await vi.waitFor(() => expect(fetched).toHaveBeenCalledWith(underApiBase(path), expect.anything()));
    await vi.waitFor(async () => {
      await act(async () => {});
      if (kind === "good") expect(container.querySelector("img.vl-voice-avatar")?.getAttribute("src")).toMatch(/^data:image\/png/);
      else expect(container.querySelector("span.vl-voice-avatar")?.textContent).toBe("АК");
    });
    if (kind === "broken") expect(container.querySelector("img")).toBeNull();
    act(() => root.unmount());
    container.remove();
  });
});
