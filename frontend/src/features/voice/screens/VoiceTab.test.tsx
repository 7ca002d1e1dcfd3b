import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { writeVoiceDiagnostics } from "../records/diagnostics";
import { updateVoicePrefs } from "../../../service/voice/voicePrefs";
import { mountScreen, type MountedScreen } from "../../settings/screens/testMount";
import { VoiceTab, type TabClock } from "./VoiceTab";

const START = 1_700_000_000_000;

// A clock the test moves by hand; its tick runs only when the test says so.
function manualClock() {
  let time = START;
  const ticks = new Set<() => void>();
  const clock: TabClock = {
    now: () => time,
    every: (_ms, tick) => {
      ticks.add(tick);
      return () => ticks.delete(tick);
    },
  };
  return { clock, advance: (ms: number) => ((time += ms), ticks.forEach((t) => t())) };
}

const callRecord = (updatedAt: number) => ({
  updatedAt,
  runtime: { processorAttached: true, connectionState: "connected", effectivePublishLevel: 80, decisionThreshold: 55, gateState: "open", gateOpen: true, echoPolicyReason: "эхо от движка" },
});

describe("voice tab readings of the engine", () => {
  let screen: MountedScreen;
  beforeEach(() => {
    window.localStorage.clear();
    updateVoicePrefs({ selectedProfile: "custom", echoCancellation: true });
    screen = mountScreen();
  });
  afterEach(() => screen.unmount());

  const read = () => {
    const c = screen.container;
    return {
      level: c.querySelector("[data-meter]")?.getAttribute("data-level"),
      pass: c.querySelector("[data-voice-pass]")?.textContent,
      echo: c.querySelector("[data-echo-description]")?.textContent,
      hint: c.querySelector("[data-test-hint]")?.textContent,
    };
  };
  const idle = {
    level: "0",
    pass: "Сейчас публикация голоса закрыта. Gate: Ожидает.",
    echo: "Если расширенный backend временно недоступен, система использует совместимый внутренний путь без показа лишних режимов.",
  };

  it("shows a live record and lets it go once it is older than 4 s, with no new record arriving", async () => {
    const { clock, advance } = manualClock();
    writeVoiceDiagnostics(callRecord(START - 1000));
    await screen.render(<VoiceTab clock={clock} />);
    expect(read()).toMatchObject({ level: "80", pass: "Сейчас голос проходит в канал. Gate: Открыт.", echo: "эхо от движка" });
    expect(read().hint).toBe("Во время активного звонка проверка микрофона недоступна, чтобы не мешать живому каналу.");
    await act(async () => advance(5000));
    expect(read()).toMatchObject(idle);
    expect(read().hint).not.toBe("Во время активного звонка проверка микрофона недоступна, чтобы не мешать живому каналу.");
  });

  it("ignores a record left over from an earlier call", async () => {
    const { clock } = manualClock();
    writeVoiceDiagnostics(callRecord(START - 60_000));
    await screen.render(<VoiceTab clock={clock} />);
    expect(read()).toMatchObject(idle);
  });
});
