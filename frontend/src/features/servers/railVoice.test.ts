import { describe, expect, it } from "vitest";

import { railVoiceMark } from "./railVoice";

const server = { id: "s1", name: "Клуб" };
const on = { status: "connected", kind: "server", serverId: "s1" };

describe("the rail's voice mark", () => {
  it.each([
    [on, { channelName: "Переговорная" }, { mark: "voice", title: "Клуб • Переговорная" }],
    [on, { channelName: "Переговорная", screenEnabled: true }, { mark: "screen", title: "Клуб • Переговорная • идёт трансляция" }],
    [on, {}, { mark: "voice", title: "Клуб" }],
    [{ ...on, status: "idle" }, { channelName: "Переговорная" }, { mark: null, title: "Клуб" }],
    [{ ...on, serverId: "s2" }, { channelName: "Переговорная" }, { mark: null, title: "Клуб" }],
    [{ ...on, kind: "dm", serverId: null }, { screenEnabled: true }, { mark: null, title: "Клуб" }],
  ])("voice %o with %o", (voice, ui, expected) => {
    expect(railVoiceMark(server, voice, ui)).toEqual(expected);
  });
});
