import { describe, expect, it } from "vitest";
import { defaultProfileKey, maskStreamKey, maskToken, planLabel } from "./launchSettings";
import { parseRoomState } from "./records";
import { applyRoomRead, initialRoomPage, ReadOrder, roomView } from "./roomState";
import { draggedChatWidth, effectiveLevelLabel, readChatWidth, readViewerQuality, viewerServerUrl } from "./viewer";

describe("secrets on screen", () => {
  it.each([
    ["", "—"],
    ["abcdef123456", "abcdef123456"],
    ["abcdef1234567", "abcdef••••••234567"],
    ["live_0123456789_secret", "live_0••••••secret"],
  ])("stream key %j shows %j", (key, shown) => {
    expect(maskStreamKey(key)).toBe(shown);
  });

  it("the WHIP token shows 4 + 4", () => {
    expect(maskToken("eyJhbGciOiJIUzI1NiJ9.payload.sig1")).toBe("eyJh••••••sig1");
    expect(maskToken("")).toBe("—");
  });

  it("launch defaults: first profile, else 720p30; plan in capitals, else FREE", () => {
    expect(defaultProfileKey(parseRoomState({ available_profiles: [] }).available_profiles)).toBe("720p30");
    expect(defaultProfileKey(parseRoomState({ available_profiles: [{ key: "1080p60" }, { key: "720p30" }] }).available_profiles)).toBe(
      "1080p60",
    );
    expect(planLabel("pro")).toBe("PRO");
    expect(planLabel("")).toBe("FREE");
  });
});

describe("viewer server address", () => {
  const https = { protocol: "https:", host: "app.example:8443" };
  const http = { protocol: "http:", host: "127.0.0.1:5173" };
  const shell = { protocol: "vlshell:", host: "app" };

  it.each([
    ["port 7880 from an HTTPS page goes through the page's host", "ws://127.0.0.1:7880/rtc?x=1", https, "wss://app.example:8443"],
    ["port 7880 on any host too", "ws://lk.example:7880", https, "wss://app.example:8443"],
    ["another port keeps its port", "wss://lk.example:9443/path", https, "wss://lk.example:9443"],
    ["https upgrades to wss", "https://lk.example", http, "wss://lk.example"],
    ["plain from a plain page stays plain", "ws://127.0.0.1:7880/x", http, "ws://127.0.0.1:7880"],
    ["plain from the program's own scheme is secure", "ws://lk.example:7881", shell, "wss://lk.example:7881"],
  ])("%s", (_label, url, page, expected) => {
    expect(viewerServerUrl(url, page)).toBe(expected);
  });

  it("an unreadable address gives none", () => {
    expect(viewerServerUrl("not a url", https)).toBeNull();
  });
});

describe("viewer preferences", () => {
  it("reads quality choices defensively and labels auto by received height", () => {
    expect(readViewerQuality('{"camera":"low","screen":"ultra"}')).toEqual({ camera: "low", screen: "auto" });
    expect(readViewerQuality("{broken")).toEqual({ camera: "auto", screen: "auto" });
    expect([240, 360, 720].map((h) => effectiveLevelLabel("auto", h))).toEqual(["Низкое", "Среднее", "Высокое"]);
    expect(effectiveLevelLabel("medium", 1080)).toBe("Среднее");
  });

  it("clamps the stored and dragged chat width", () => {
    expect(readChatWidth("1000")).toBe(560);
    expect(readChatWidth(null)).toBe(380);
    expect(readChatWidth("wide")).toBe(380);
    expect(draggedChatWidth(380, 500, 2000)).toBe(320);
    expect(draggedChatWidth(380, 500, 450)).toBe(430);
  });
});

describe("room page state", () => {
  const live = parseRoomState({ is_live: true, can_launch: true });
  const offline = parseRoomState({ is_live: false, can_launch: true });

  it("the broadcaster's room going offline closes open settings; going live clears the launch error", () => {
    let page = applyRoomRead(initialRoomPage, live);
    page = { ...page, settingsOpen: true };
    expect(roomView(page, false)).toEqual({ kind: "settings" });
    page = applyRoomRead(page, offline);
    expect(page.settingsOpen).toBe(false);

    page = { ...page, launchError: "Не удалось подготовить стрим" };
    expect(roomView(page, false)).toEqual({ kind: "offline", error: "Не удалось подготовить стрим", broadcaster: true });
    expect(applyRoomRead(page, live).launchError).toBeNull();
  });

  it("shows preparing, then waiting for video, and the event error before the launch error", () => {
    const base = applyRoomRead(initialRoomPage, offline);
    expect(roomView({ ...base, launching: true }, false).kind).toBe("preparing");
    const data = { whip_url: "u", whip_token: "t", rtmp_url: "r", rtmp_stream_key: "k" };
    expect(roomView({ ...base, launchData: data }, false).kind).toBe("waiting-for-video");
    expect(roomView({ ...base, launchError: "a", eventError: "b" }, false)).toMatchObject({ error: "b" });
    expect(roomView(initialRoomPage, true).kind).toBe("loading");
    expect(roomView(initialRoomPage, false).kind).toBe("missing");
  });
});

describe("room reads answered out of order", () => {
  it("drops an answer older than one already shown, in any mix", () => {
    const order = new ReadOrder();
    const first = order.start();
    const second = order.start();
    const third = order.start();
    expect(second()).toBe(true);
    expect(first()).toBe(false);
    expect(third()).toBe(true);
    expect(order.start()()).toBe(true);
  });
});
