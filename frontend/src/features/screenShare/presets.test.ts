import { describe, expect, it } from "vitest";
import { fakeSource } from "./fakeHost";
import {
  captureProfile,
  choiceLabel,
  customFrameRates,
  customHeights,
  includesSystemAudio,
  planNote,
  policyProfile,
  readPlan,
  screenClassFrom,
  settingsHeader,
  type PresetChoice,
  type QualityScope,
} from "./presets";

const screen = fakeSource({ id: "display:1", kind: "screen" });
const display = fakeSource({ id: "display:2", kind: "display" });
const window1 = fakeSource({ id: "window:1", kind: "window" });
const scope = (plan: QualityScope["plan"], screenClass: QualityScope["screenClass"] = 1080, directCall = false): QualityScope => ({
  plan,
  screenClass,
  directCall,
});

describe("plan, call and screen class", () => {
  it.each([
    [" Platinum ", "platinum"],
    ["premium-annual", "platinum"],
    ["PRO", "pro"],
    ["plus", "pro"],
    ["", "free"],
    [undefined, "free"],
  ])("plan %j reads as %s", (text, plan) => {
    expect(readPlan(text)).toBe(plan);
  });

  it.each([
    [1440, 900, 1440],
    [1000, 1080, 1080],
    [1079, 700, 720],
  ])("available %i and inner %i give class %i", (available, inner, cls) => {
    expect(screenClassFrom(available, inner)).toBe(cls);
  });
});

describe("preset profiles", () => {
  it.each<[string, PresetChoice, QualityScope, typeof screen, [number, number, number, number, string]]>([
    ["free game", { preset: "game" }, scope("free"), screen, [1280, 720, 30, 6500, "motion"]],
    ["pro game, screen", { preset: "game" }, scope("pro"), screen, [1920, 1080, 60, 14000, "motion-premium"]],
    ["pro game, display", { preset: "game" }, scope("pro"), display, [1920, 1080, 60, 14000, "motion-premium"]],
    ["pro game, window", { preset: "game" }, scope("pro"), window1, [1920, 1080, 60, 14000, "motion"]],
    ["pro game on a 720 screen", { preset: "game" }, scope("pro", 720), screen, [1280, 720, 60, 7000, "motion-premium"]],
    ["pro demo", { preset: "demo" }, scope("pro"), window1, [1920, 1080, 15, 12500, "detail"]],
    ["free demo", { preset: "demo" }, scope("free"), window1, [1280, 720, 15, 5200, "detail"]],
    ["platinum custom 1440 on a 1080 screen", { preset: "custom", customHeight: 1440, customFrameRate: 60 }, scope("platinum"), screen, [1920, 1080, 60, 14000, "detail"]],
    ["platinum custom 1440 on a 1440 screen", { preset: "custom", customHeight: 1440, customFrameRate: 30 }, scope("platinum", 1440), screen, [2560, 1440, 30, 14000, "detail"]],
    ["pro custom 1440 at 60", { preset: "custom", customHeight: 1440, customFrameRate: 60 }, scope("pro", 1440), screen, [1920, 1080, 60, 14000, "detail"]],
    ["free custom 1080 at 60", { preset: "custom", customHeight: 1080, customFrameRate: 60 }, scope("free", 1440), screen, [1280, 720, 30, 6500, "detail"]],
    ["custom without a choice", { preset: "custom" }, scope("pro"), screen, [1280, 720, 30, 7000, "detail"]],
    ["a source taller than the class is not raised", { preset: "game" }, scope("pro", 1440), { ...screen, height: 1200 }, [1920, 1080, 60, 14000, "motion-premium"]],
  ])("%s", (_name, choice, quality, source, [width, height, frameRate, bitrateKbps, contentHint]) => {
    expect(captureProfile(choice, quality, source)).toEqual({ width, height, frameRate, bitrateKbps, contentHint });
  });

  it("keeps every preset of a direct call at 720p and at most 30 fps, refusing the rest with its reasons", () => {
    const call = scope("platinum", 1440, true);
    for (const choice of [{ preset: "demo" }, { preset: "game" }, { preset: "custom", customHeight: 1440, customFrameRate: 60 }] as PresetChoice[]) {
      const profile = captureProfile(choice, call, screen);
      expect(profile.height).toBe(720);
      expect(profile.frameRate).toBeLessThanOrEqual(30);
    }
    expect(customHeights(call).map(({ value, allowed, reason }) => [value, allowed, reason])).toEqual([
      [720, true, ""],
      [1080, false, "В личных звонках доступно только 720p."],
      [1440, false, "В личных звонках доступно только 720p."],
    ]);
    expect(customFrameRates(call).find((offer) => offer.value === 60)).toEqual({
      value: 60,
      allowed: false,
      reason: "В личных звонках доступно до 30 fps.",
    });
    expect(planNote(call)).toBe("Для личных звонков действует безопасный лимит 720p и до 30 fps.");
    expect(settingsHeader(call)).toBe("Личный звонок: действует лимит до 720p и 30 fps.");
  });

  it("offers custom choices by plan and screen class", () => {
    const offered = (q: QualityScope) => [
      ...customHeights(q).map((o) => `${o.value}:${o.allowed ? "yes" : o.reason || "no"}`),
      ...customFrameRates(q).map((o) => `${o.value}fps:${o.allowed ? "yes" : o.reason}`),
    ];
    expect(offered(scope("free", 1440))).toEqual([
      "720:yes",
      "1080:1080p доступно начиная с тарифа Pro.",
      "1440:1440p доступно на тарифе Platinum.",
      "15fps:yes",
      "30fps:yes",
      "60fps:60 fps доступно начиная с тарифа Pro.",
    ]);
    expect(offered(scope("pro", 1440))).toEqual(["720:yes", "1080:yes", "1440:1440p доступно на тарифе Platinum.", "15fps:yes", "30fps:yes", "60fps:yes"]);
    // The plan allows 1440 but the screen does not.
    expect(offered(scope("platinum", 1080)).slice(0, 3)).toEqual(["720:yes", "1080:yes", "1440:no"]);
    expect([planNote(scope("free")), planNote(scope("pro")), planNote(scope("platinum"))]).toEqual([
      "Pro откроет Full HD и 60 fps для более выразительной трансляции.",
      "Platinum откроет 1440p и максимальный запас качества.",
      "",
    ]);
    expect(settingsHeader(scope("platinum"))).toBe("Тариф: Platinum");
  });

  it("labels the choice with the preset and its summary", () => {
    const profile = captureProfile({ preset: "game" }, scope("pro"), screen);
    expect(choiceLabel("game", profile)).toBe("Для игры — 1080p | 60 fps");
  });
});

describe("system audio", () => {
  it.each([
    ["demo", false, true, window1, true],
    ["game", false, true, window1, true],
    ["custom", false, true, window1, false],
    ["custom", true, true, window1, true],
    ["game", true, false, window1, false],
    ["demo", true, true, { ...window1, supportsSystemAudio: false }, false],
  ] as const)("%s, switch %s, host %s", (preset, audioSwitch, host, source, included) => {
    expect(includesSystemAudio(preset, audioSwitch, host, source)).toBe(included);
  });
});

describe("server policy", () => {
  const share1080p60 = captureProfile({ preset: "game" }, scope("pro"), screen);

  it.each([
    ["low", { width: 1280, height: 720, frameRate: 15, bitrateKbps: 6000, contentHint: "motion-premium" }],
    ["medium", { width: 1280, height: 720, frameRate: 30, bitrateKbps: 7000, contentHint: "motion-premium" }],
    ["high", share1080p60],
    ["anything", share1080p60],
  ])("target %s on a 1080p60 share", (target, wanted) => {
    expect(policyProfile(share1080p60, target, "pro")).toEqual(wanted);
  });

  it("never raises a profile that is already below the cap", () => {
    const free720p15 = captureProfile({ preset: "demo" }, scope("free"), window1);
    expect(policyProfile(free720p15, "medium", "free")).toEqual(free720p15);
  });
});
