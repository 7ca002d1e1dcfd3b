// Random loss of UDP packets on the namespace's loopback, with an nftables
// rule: each packet passes the output hook once, so the share is lost on
// every leg (publisher to server, server to viewer) and on the feedback
// coming back. Only inside a network namespace of the test's own
// (scripts/lib/netns): the rule would change the machine's network otherwise.
import { spawnSync } from 'node:child_process';

const TABLE = 'velmora_test_loss';

function nft(args) {
  const r = spawnSync('nft', args, { encoding: 'utf8' });
  if (r.error || r.status !== 0) throw new Error(`nft ${args.join(' ')}: ${r.error?.message || r.stderr.trim()}`);
  return r.stdout;
}

// Drops `percent` of the UDP packets; with `mediaOnly`, only RTP and RTCP
// (version 2 in the first byte), so that ICE and the DTLS handshake come up
// as without loss. Returns the counts so far and a stop that removes the rule.
export function startUdpLoss(percent, { mediaOnly = false } = {}) {
  if (!process.env.VELMORA_NETNS) throw new Error('UDP loss changes the network: run inside scripts/lib/netns');
  nft(['add', 'table', 'inet', TABLE]);
  nft(['add', 'chain', 'inet', TABLE, 'out', '{ type filter hook output priority 0; }']);
  const match = ['meta', 'l4proto', 'udp', ...(mediaOnly ? ['@th,64,2', '2'] : [])];
  nft(['add', 'rule', 'inet', TABLE, 'out', ...match, 'numgen', 'random', 'mod', '10000', '<', String(Math.round(percent * 100)), 'counter', 'drop']);
  nft(['add', 'rule', 'inet', TABLE, 'out', ...match, 'counter']);
  return {
    counts() {
      const c = [...nft(['list', 'table', 'inet', TABLE]).matchAll(/counter packets (\d+)/g)].map((m) => Number(m[1]));
      return { dropped: c[0], passed: c[1] };
    },
    stop() { spawnSync('nft', ['delete', 'table', 'inet', TABLE]); },
  };
}
