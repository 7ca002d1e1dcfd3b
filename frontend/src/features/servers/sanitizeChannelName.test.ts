import { describe, expect, it } from "vitest";
import { sanitizeChannelName } from "./sanitizeChannelName";

describe("sanitizeChannelName", () => {
  it.each([
    ["  --my___channel--  ", "my_channel"],
    ["Общий   чат", "Общий чат"],
    ["игры 🎮 & стримы!", "игры 🎮 стримы!"],
    ["№1 (main) ^", "№1 (main) ^"],
    ["a-----b", "a-b"],
    ["@@@ $$$", ""],
  ])("%j becomes %j", (input, output) => {
    expect(sanitizeChannelName(input)).toBe(output);
  });
});
