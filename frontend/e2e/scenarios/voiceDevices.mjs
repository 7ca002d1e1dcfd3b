// Devices in a signed-in voice call, through the user panel's split
// buttons: the engine's page (dana) mutes, chooses another microphone from
// the fake devices and unmutes, and the capture the page publishes is that
// microphone; with a second participant (erik, a helper Chromium) in the
// room, dana chooses another speaker and erik's audio element plays on it
// where the page can choose outputs (inside the desktop program; an http
// page of Chromium cannot, and its menu says so).
//
// WebRTC stays on loopback: the scenario runs only inside a network
// namespace whose only interface is lo (scripts/lib/netns).
import { helperPage, IN_NETNS, join, keepConsole, launchHelperChromium, NEEDS_NETNS, onlinePage, signInAs, startRoomServer } from "../rooms.mjs";
import { shot } from "../steps.mjs";

const PANEL = ".vl-user-panel";

const storedJson = (page, key) => page.evaluate((k) => JSON.parse(window.localStorage.getItem(k) ?? "null"), key);

// Opens the panel's device menu titled menuTitle: its options, or the
// permission note it shows in their place.
async function openMenu(page, menuTitle) {
  await page.click(`${PANEL} button[aria-label="${menuTitle}"]`);
  await page.waitForSelector(".vl-device-menu .vl-device-menu__option, .vl-device-menu .vl-device-menu__permission", { timeout: 10000 });
  return page.evaluate(() => ({
    options: [...document.querySelectorAll(".vl-device-menu .vl-device-menu__option")].map((el) => ({ label: el.textContent?.trim() ?? "", checked: el.getAttribute("aria-checked") === "true" })),
    note: document.querySelector(".vl-device-menu .vl-device-menu__permission")?.textContent?.trim() ?? "",
  }));
}

async function chooseOption(page, label) {
  await page.evaluate((l) => {
    const option = [...document.querySelectorAll(".vl-device-menu .vl-device-menu__option")].find((el) => el.textContent?.trim() === l);
    option?.click();
  }, label);
  await page.waitForSelector(".vl-device-menu", { hidden: true, timeout: 8000 });
}

export default [
  {
    name: "voice devices: a microphone chosen while muted is published on unmute; a chosen speaker plays remote audio",
    freshPage: true,
    async run(ctx) {
      if (!IN_NETNS) return NEEDS_NETNS;
      const { service, assert, page } = ctx;
      await onlinePage(ctx);
      keepConsole(page);
      const dana = await service.addUser({ login: "dana", password: "password123", nickname: "Дана" });
      const erik = await service.addUser({ login: "erik", password: "password123", nickname: "Эрик" });
      const ids = await service.control("POST", "/voice/server", { ownerId: dana.id, memberIds: [erik.id], name: "Устройства", plan: "free" });
      const rooms = await startRoomServer({ service });
      // The desktop page is not on plain HTTP, so its rooms go over wss.
      await service.settings({ liveKitUrl: ctx.engine === "desktop" ? rooms.tlsUrl : rooms.url });
      const helper = await launchHelperChromium();
      const notes = [];
      try {
        const erikPage = await helperPage(helper, service);
        await signInAs(page, "dana");
        await signInAs(erikPage, "erik");
        await join(ctx, page, ids);

        // 1. Mute, choose another microphone, unmute.
        await page.click(`${PANEL} button[aria-label="Выключить микрофон"]`);
        await page.waitForSelector(`${PANEL} button[aria-label="Включить микрофон"]`, { timeout: 10000 });
        await ctx.waitFor(async () => (await storedJson(page, "vl:voiceAudioDiagnostics"))?.runtime?.userMicMuted === true, { timeoutMs: 10000, what: "the muted microphone in the diagnostics" });
        const before = (await storedJson(page, "vl:voiceAudioDiagnostics"))?.applied?.deviceId ?? null;
        const { options: inputs } = await openMenu(page, "Микрофон");
        const other = inputs.filter((o) => !o.checked && !/default|Системный/i.test(o.label)).pop();
        assert.ok(other, `the microphone menu offers another device: ${JSON.stringify(inputs)}`);
        const micShot = await shot(ctx, "voice-devices-microphone", page);
        await chooseOption(page, other.label);
        const chosenMic = (await storedJson(page, "vl:voicePrefs"))?.microphoneId;
        assert.ok(chosenMic && chosenMic !== "default", `the chosen microphone is stored: ${chosenMic}`);
        await page.click(`${PANEL} button[aria-label="Включить микрофон"]`);
        let diagnostics = null;
        const published = () => ({ applied: diagnostics?.applied?.deviceId, muted: diagnostics?.runtime?.userMicMuted, ready: diagnostics?.runtime?.publicationReady, error: diagnostics?.runtime?.lastPublishError });
        await ctx
          .waitFor(
            async () => {
              diagnostics = await storedJson(page, "vl:voiceAudioDiagnostics");
              return diagnostics?.runtime?.userMicMuted === false && diagnostics?.runtime?.publicationReady === true && diagnostics?.applied?.deviceId === chosenMic;
            },
            { timeoutMs: 15000, what: `the published capture on ${chosenMic}` },
          )
          .catch((err) => {
            throw new Error(`${err.message}: now ${JSON.stringify(published())}, before ${before}, menu ${JSON.stringify(inputs)}`);
          });
        assert.notEqual(before, chosenMic, "the capture before the change was on another device");
        notes.push(`microphone ${before} → ${other.label} (${chosenMic}) after unmute`);

        // 2. With erik in the room, choose another speaker.
        await join(ctx, erikPage, ids);
        const remoteAudio = () => page.evaluate(() => document.querySelectorAll("[data-vl-voice-audio] audio").length);
        await ctx.waitFor(async () => (await remoteAudio()) > 0, { timeoutMs: 20000, what: "erik's audio element in dana's page" });
        const { options: outputs, note } = await openMenu(page, "Вывод звука");
        const speakerShot = await shot(ctx, "voice-devices-speaker", page);
        if (ctx.engine === "desktop") {
          const otherOutput = outputs.filter((o) => !o.checked && !/default|Системный/i.test(o.label)).pop();
          assert.ok(otherOutput, `the speaker menu lists outputs inside the program: ${JSON.stringify(outputs)}`);
          await chooseOption(page, otherOutput.label);
          const chosenSpeaker = (await storedJson(page, "vl:voicePrefs"))?.speakerId;
          assert.ok(chosenSpeaker && chosenSpeaker !== "default", `the chosen speaker is stored: ${chosenSpeaker}`);
          let sinks = [];
          await ctx.waitFor(
            async () => {
              sinks = await page.evaluate(() => [...document.querySelectorAll("[data-vl-voice-audio] audio")].map((el) => el.sinkId));
              return sinks.length > 0 && sinks.every((s) => s === chosenSpeaker);
            },
            { timeoutMs: 10000, what: `erik's audio element on ${chosenSpeaker} (sinks ${JSON.stringify(sinks)})` },
          );
          const settingsSupport = (await storedJson(page, "vl:voiceAudioDiagnostics"))?.supported?.setSinkId;
          assert.equal(settingsSupport, true, "the diagnostics report output selection");
          notes.push(`speaker ${otherOutput.label} on erik's audio element`);
        } else {
          assert.deepEqual(outputs, [], `an http page offers no outputs: ${JSON.stringify(outputs)}`);
          assert.equal(note, "Выбор устройства вывода здесь недоступен.");
          await page.click(`${PANEL} button[aria-label="Вывод звука"]`);
          notes.push("speaker: the http page cannot choose outputs");
        }
        notes.push(`${micShot.split("/").pop()}, ${speakerShot.split("/").pop()}`);
        await page.click(`${PANEL} button[aria-label="Отключиться"]`);
        return notes.join("; ");
      } finally {
        await helper.close();
        await rooms.stop();
      }
    },
  },
];
