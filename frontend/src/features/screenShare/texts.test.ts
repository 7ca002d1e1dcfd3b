import { describe, expect, it } from "vitest";
import { publisherRecord } from "./fakeHost";
import { normaliseLiveKitUrl } from "./liveKitUrl";
import { friendlyText, notReadyText, showsBetaNote } from "./texts";

describe("friendly texts of host errors", () => {
  it.each([
    ["", ""],
    ["   ", ""],
    ["  source gone  ", "source gone"],
    [
      "encode failed DESKTOP-SENDER-MARKER room binding",
      "Нативный screen share завершился с ошибкой на этапе запуска медиа-потока. Остановите демонстрацию и попробуйте снова.",
    ],
    [
      "boot failed (helper stage: handshake)",
      "Нативный screen share не смог завершить запуск helper-процесса. Попробуйте снова или перезапустите приложение.",
    ],
    [
      "audio track is not ready",
      "Нативный screen share не смог подготовить аудиодорожку. Попробуйте начать демонстрацию ещё раз.",
    ],
    [
      "publisher is waiting for room binding",
      "Нативный screen share не смог привязаться к голосовой комнате. Переподключитесь к голосовому каналу и попробуйте снова.",
    ],
    ["\n  [X-MARKER] trace  \n  encoder lost device \nsecond", "encoder lost device"],
    ["A-MARKER\nB-MARKER\n", "Нативный screen share завершился с ошибкой."],
  ])("%j", (message, shown) => {
    expect(friendlyText(message)).toBe(shown);
  });
});

describe("publisher not ready", () => {
  it("prefers the backend's error, then the publisher's, then the diagnostics line", () => {
    expect(notReadyText(publisherRecord({ backendLastError: "helper stage: spawn", lastError: "x" }))).toBe(
      "Нативный screen share не смог завершить запуск helper-процесса. Попробуйте снова или перезапустите приложение.",
    );
    expect(notReadyText(publisherRecord({ lastError: "transport closed" }))).toBe("transport closed");
    expect(
      notReadyText(
        publisherRecord({
          state: "connecting",
          transportState: "",
          adapter: "windows-native-publisher",
          runtimeReady: true,
          videoFeedFormat: "bgra",
          lastAudioFormat: "f32le",
          audioFeedFormat: "s16le",
          observedVideoFrames: 42,
        }),
      ),
    ).toBe(
      "Нативный desktop publisher ещё не готов. state=connecting, transport=-, adapter=windows-native-publisher, " +
        "runtimeReady=yes, videoReady=no, audioReady=no, video=bgra, audio=f32le, frames=42/0.",
    );
  });
});

describe("room server address", () => {
  it.each([
    ["empty stays empty", "", "vlshell:", ""],
    ["secure stays secure, path dropped", "wss://lk.example/rtc?x=1", "http:", "wss://lk.example"],
    ["https becomes wss", "https://LK.example:8443/", "http:", "wss://lk.example:8443"],
    ["a plain address on a plain page", "ws://lk.example", "http:", "ws://lk.example"],
    ["http on a plain page", "http://lk.example:9000/x", "http:", "ws://lk.example:9000"],
    ["a plain address on the shell's page turns secure", "ws://lk.example", "vlshell:", "wss://lk.example"],
    ["a plain address on an https page turns secure", "http://lk.example", "https:", "wss://lk.example"],
    ["the room server's plain port stays plain", "ws://127.0.0.1:7880", "vlshell:", "ws://127.0.0.1:7880"],
    ["also 7881 over http", "http://127.0.0.1:7881/", "https:", "ws://127.0.0.1:7881"],
    ["a secure address on 7880 is never downgraded", "wss://lk.example:7880", "http:", "wss://lk.example:7880"],
    ["nor https on 7881", "https://lk.example:7881", "vlshell:", "wss://lk.example:7881"],
    ["a bare host follows the page", "lk.example:7443/path", "vlshell:", "wss://lk.example:7443"],
    ["a bare host on a plain page", "localhost:7880", "http:", "ws://localhost:7880"],
    ["a wss page counts as plain", "lk.example", "wss:", "ws://lk.example"],
    ["another shape stays", "not a url at all", "http:", "not a url at all"],
  ])("%s", (_name, url, page, result) => {
    expect(normaliseLiveKitUrl(url, page)).toBe(result);
  });
});

describe("BETA note", () => {
  it.each([
    ["windows-native-desktop", true],
    ["Windows-Graphics-Capture", true],
    ["linux-native-desktop", false],
    ["", false],
  ])("adapter %j", (adapter, shown) => {
    expect(showsBetaNote(adapter)).toBe(shown);
  });
});
