// Drives the capture helper (VelmoraCaptureHelper) through its pipes as the
// desktop program does: one prepare of the first display with the room's URL
// and token, then stop and shutdown. Its state events are kept as they come.
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import path from 'node:path';

function senderBootstrap({ url, token, width, height, fps, audio }) {
  return JSON.stringify({
    sessionId: 'helper', transport: 'livekit-room', ingestUrl: url, authToken: token,
    publishPolicy: { allowedProfiles: ['medium'], defaultProfile: 'medium', audioAllowed: true },
    includeVideo: true, includeAudio: audio,
    video: { activeProfile: 'medium', layers: [{ profile: 'medium', width, height, fps, bitrateKbps: 2500, codec: 'h264', enabled: true }] },
  });
}

export function startCaptureHelper(bin, { work, env = {} }) {
  const base = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('VL_')));
  const child = spawn(bin, ['--vl-capture-helper', 'native-publisher'], {
    env: { ...base, VL_DESKTOP_CAPTURE_HELPER_ACTIVE: '1', VL_DESKTOP_CAPTURE_HELPER_TRANSPORT: 'native-publisher',
      VL_DESKTOP_CAPTURE_HELPER_LOG: path.join(work, 'capture.log'), ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  child.stdin.on('error', () => {});
  const helper = {
    child,
    state: null,
    states: [],
    errors: [],
    stderr: '',
    exit: null,
    signal: null,
  };
  child.stderr.on('data', (d) => { helper.stderr = (helper.stderr + d).slice(-20000); });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let ev;
    try { ev = JSON.parse(line); } catch { return; }
    if (ev.state) { helper.state = ev.state; helper.states.push(ev.state.state); }
    if (ev.type === 'error') helper.errors.push(ev.error || line);
  });
  helper.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    helper.exit = code;
    helper.signal = signal;
    resolve({ code, signal });
  }));
  helper.send = (command) => child.stdin.write(JSON.stringify(command) + '\n');
  // With sender set, the share goes through a desktop sender (its bootstrap
  // names the same room); without, the publisher engine publishes it.
  helper.prepare = ({ url, token, room, width = 1280, height = 720, fps = 30, audio = true, sender = false }) => helper.send({
    type: 'prepare',
    request: {
      session: { id: `windows-native-capture:${Date.now()}000000`, sourceId: 'display:1', sourceLabel: 'Display 1',
        sourceKind: 'screen', state: 'bootstrapped', includeAudio: audio, targetWidth: width, targetHeight: height,
        targetFrameRate: fps, targetBitrateKbps: 2500, videoEncoderMode: 'auto', contentHint: 'motion' },
      source: { id: 'display:1', label: 'Display 1', kind: 'screen', supportsSystemAudio: true, available: true },
      room: { roomName: room, serverName: 'Server', channelName: 'Stream', connected: true },
      context: { liveKitUrl: url, token, roomName: room, serverId: 's1', channelId: 'c1', serverName: 'Server',
        channelName: 'Stream', desktopSenderBootstrapJson: sender ? senderBootstrap({ url, token, width, height, fps, audio }) : '' },
    },
  });
  // Stops the share and ends the helper; kills it when it does not end.
  helper.finish = async (timeout = 20000) => {
    if (helper.exit === null && helper.signal === null) {
      helper.send({ type: 'stop' });
      helper.send({ type: 'shutdown' });
      const done = await Promise.race([helper.exited, new Promise((r) => setTimeout(() => r(null), timeout).unref())]);
      if (!done) child.kill('SIGKILL');
    }
    return helper.exited;
  };
  return helper;
}
