// A livekit-client viewer in Chromium for the desktop program's end-to-end
// test: joins the room, waits for the shared screen to decode, takes a
// screenshot of its video element, then plays a tone into the default sound
// sink and listens to what it receives. Prints one JSON line:
// {framesDecoded, width, height, shot, shotDeviation, quietLevel, toneLevel}.
//   node test/viewer.js --url ws://127.0.0.1:PORT --token TOKEN --shot FILE.png
// Run it in the same loopback-only network namespace as the room server.
import { parseArgs } from 'node:util';
import { spawn, execFileSync } from 'node:child_process';
import { startPageServer, launchChromium, waitFor } from './harness.js';

const { values } = parseArgs({ options: {
  url: { type: 'string' }, token: { type: 'string' }, shot: { type: 'string' },
  timeout: { type: 'string', default: '60' },
} });
const timeout = Number(values.timeout) * 1000;

// A 440 Hz stereo tone, 20 s of 32-bit float samples, into the default sink.
function playTone() {
  const rate = 48000, seconds = 20;
  const pcm = new Float32Array(rate * seconds * 2);
  for (let i = 0; i < rate * seconds; i++) pcm[2 * i] = pcm[2 * i + 1] = 0.5 * Math.sin(2 * Math.PI * 440 * i / rate);
  const child = spawn('pacat', ['--playback', '--raw', '--format=float32le', `--rate=${rate}`, '--channels=2'],
    { stdio: ['pipe', 'ignore', 'inherit'] });
  child.stdin.on('error', () => {});
  child.stdin.end(Buffer.from(pcm.buffer));
  return child;
}

// Measures the received sound in the page: the RMS level of the remote
// audio track through an analyser, and the receiver's own audio level.
async function startMeter(page) {
  await page.evaluate(() => {
    const audio = document.querySelector('audio');
    const ctx = new AudioContext();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 2048;
    ctx.createMediaStreamSource(audio.srcObject).connect(analyser);
    const buf = new Float32Array(analyser.fftSize);
    window.rms = () => {
      analyser.getFloatTimeDomainData(buf);
      let sum = 0;
      for (const v of buf) sum += v * v;
      return Math.sqrt(sum / buf.length);
    };
    return ctx.resume();
  });
}

// The loudest level the viewer hears over this many milliseconds.
async function loudest(page, ms) {
  let level = 0;
  for (const end = Date.now() + ms; Date.now() < end;) {
    const s = await page.evaluate(async () => ({ rms: window.rms(), stats: await window.inbound() }));
    level = Math.max(level, s.rms, s.stats.audioLevel);
    await new Promise((r) => setTimeout(r, 100));
  }
  return level;
}

const pages = await startPageServer();
const browser = await launchChromium();
let tone;
let code = 0;
try {
  const page = await browser.newPage({ viewport: { width: 1920, height: 1200 } });
  await page.goto(pages.url);
  await page.evaluate(([u, t]) => window.join(u, t, false), [values.url, values.token]);
  const video = await waitFor(() => page.evaluate(() => window.inbound()).then((s) => (s.video > 30 ? s : null)),
    { timeout, what: 'decoded frames of the shared screen' });
  const element = await page.waitForSelector('video', { timeout });
  await element.screenshot({ path: values.shot });
  const deviation = Number(execFileSync('convert', [values.shot, '-colorspace', 'Gray', '-format', '%[fx:standard_deviation]', 'info:']).toString());
  await page.waitForSelector('audio', { state: 'attached', timeout });
  await startMeter(page);
  const quietLevel = await loudest(page, 2000);
  tone = playTone();
  let toneLevel = 0;
  await waitFor(async () => {
    toneLevel = Math.max(toneLevel, await loudest(page, 500));
    return toneLevel > Math.max(0.02, 4 * quietLevel);
  }, { timeout: 20000, what: 'the tone' }).catch(() => {});
  console.log(JSON.stringify({ framesDecoded: video.video, width: video.width, height: video.height, shot: values.shot,
    shotDeviation: deviation, quietLevel, toneLevel }));
} catch (err) {
  console.log(JSON.stringify({ error: String(err?.message || err) }));
  code = 1;
} finally {
  tone?.kill();
  await browser.close();
  await pages.close();
}
process.exit(code);
