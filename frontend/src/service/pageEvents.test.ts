import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it, vi } from "vitest";
import { emitPageEvent, onPageEvent, pageEventNames } from "./pageEvents";

const here = dirname(fileURLToPath(import.meta.url));
const pageRoot = join(here, "..");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

describe("page events", () => {
  it("carry the detail under the wire name, and an unsubscribed handler hears no more", () => {
    const target = new EventTarget();
    const heard: unknown[] = [];
    const wire: string[] = [];
    target.addEventListener(pageEventNames.serverUnavailable, (e) => wire.push(e.type));
    const off = onPageEvent("serverUnavailable", (detail) => heard.push(detail), { target });
    emitPageEvent("serverUnavailable", { serverId: "s1", reason: "deleted" }, target);
    off();
    emitPageEvent("serverUnavailable", { serverId: "s2", reason: "deleted" }, target);
    expect(heard).toEqual([{ serverId: "s1", reason: "deleted" }]);
    expect(wire).toEqual([pageEventNames.serverUnavailable, pageEventNames.serverUnavailable]);
  });

  it("give a capturing handler the event to stop, and null for an event sent without a detail", () => {
    const target = document.createElement("div");
    document.body.append(target);
    const later = vi.fn();
    target.addEventListener(pageEventNames.voiceScreen, later);
    const details: unknown[] = [];
    const off = onPageEvent("voiceScreen", (detail, event) => {
      details.push(detail);
      event.stopImmediatePropagation();
    }, { target: document.body, capture: true });
    target.dispatchEvent(new Event(pageEventNames.voiceScreen));
    off();
    target.dispatchEvent(new Event(pageEventNames.voiceScreen));
    expect(details).toEqual([null]);
    expect(later).toHaveBeenCalledTimes(1);
    target.remove();
  });

  it("have names of their own, written nowhere else in the page's code", () => {
    const wires = Object.values(pageEventNames);
    expect(new Set(wires).size).toBe(wires.length);
    // These four are also the names of the stored records they announce; they
    // may appear as storage keys, never as an event's name.
    const alsoStorageKeys = new Set<string>([pageEventNames.authBlocked, pageEventNames.hubBanLayout, pageEventNames.hubEmptyLayout, pageEventNames.chatPlayerState]);
    const misplaced: string[] = [];
    for (const path of sources(pageRoot)) {
      if (path === join(here, "pageEvents.ts") || path === join(here, "pageEvents.test.ts")) continue;
      const text = readFileSync(path, "utf8");
      for (const wire of wires) {
        const quoted = new RegExp(`(?:(addEventListener|removeEventListener|CustomEvent|Event)\\()?["'\`]${wire}["'\`]`, "g");
        for (const m of text.matchAll(quoted)) {
          if (alsoStorageKeys.has(wire) && !m[1]) continue;
          misplaced.push(`${relative(pageRoot, path)}: ${m[0]}`);
        }
      }
    }
    expect(misplaced).toEqual([]);
  });
});
