// The panel's place in the desktop frame: there only with the host's
// bindings, so a plain browser keeps its own picker and its voice record.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { DesktopFrame } from "../../../app/desktop/DesktopFrame";
import { resetDesktopBridge } from "../../../platform/desktopBridge";
import { lookUpHostNow, resetHostLookup } from "../../../platform/hostLookup";
import { emptyUpdateState } from "../../../platform/runtimeDefaults";
import { FakeHost } from "../fakeHost";
import { pageEventNames } from "../../../service/pageEvents";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const VOICE = JSON.stringify({ serverPlan: "pro", routePath: "/hub/s1/channel/c1", roomName: "r", liveKitUrl: "ws://127.0.0.1:7880", liveKitToken: "t" });
let root: Root;
let container: HTMLDivElement;

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function mountFrame() {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  await act(async () => root.render(<DesktopFrame initialUpdateState={emptyUpdateState()}>app</DesktopFrame>));
  // the lazily loaded panel
  await vi.dynamicImportSettled();
  await settle();
}

async function openFromVoiceRoom(): Promise<boolean> {
  let heard = false;
  const later = () => (heard = true);
  window.addEventListener(pageEventNames.voiceScreenOpen, later);
  await act(async () => window.dispatchEvent(new CustomEvent(pageEventNames.voiceScreenOpen)));
  window.removeEventListener(pageEventNames.voiceScreenOpen, later);
  await settle();
  return heard;
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  localStorage.setItem("vl:voiceUi", VOICE);
  window.__VL_DESKTOP_ADAPTERS__ = { updaterAdapter: { getState: async () => emptyUpdateState() } } as never;
  resetHostLookup();
  resetDesktopBridge();
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  delete (window as unknown as { vlhost?: unknown }).vlhost;
  delete window.__VL_DESKTOP_ADAPTERS__;
  resetHostLookup();
  resetDesktopBridge();
  vi.useRealTimers();
});

describe("the native panel in the desktop frame", () => {
  it("is absent without the host's bindings: the browser's picker gets the command and the voice record stays", async () => {
    await mountFrame();
    expect(await openFromVoiceRoom()).toBe(true);
    for (const name of [pageEventNames.voiceScreen, pageEventNames.voiceLeave, pageEventNames.voiceUi]) window.dispatchEvent(new CustomEvent(name));
    await settle(10000);
    expect(container.querySelector('[data-screen="native-screen-share"]')).toBeNull();
    expect(localStorage.getItem("vl:voiceUi")).toBe(VOICE);
  });

  it("is there with the host's bindings and takes the voice room's command", async () => {
    const host = new FakeHost();
    host.install();
    expect(lookUpHostNow()).not.toBeNull();
    await mountFrame();
    // The panel's chunk and its first host call may take a few turns on a busy machine.
    await vi.waitFor(() => expect(host.callsOf("GetDesktopScreenCaptureCapabilities").length).toBeGreaterThan(0), { timeout: 10000 });
    expect(await openFromVoiceRoom()).toBe(false);
    expect(container.querySelector('[data-screen="native-screen-share"]')).not.toBeNull();
  });
});
