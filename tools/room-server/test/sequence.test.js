// RTP sequence order across the 16-bit wrap: a packet counts as sent again
// only when it comes in behind one already seen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { seqBehind } from '../src/room.js';

test('a sequence number is behind the highest seen only when it comes earlier, across the wrap', () => {
  // [seq, highest seen, behind]
  const cases = [
    [[11, 10], false], [[10, 10], false], [[10, 11], true],
    [[0, 65535], false], [[65535, 0], true], [[3, 65530], false], [[65530, 3], true],
    [[10, 10 + 30000], true], [[10 + 30000, 10], false],
  ];
  for (const [[seq, highest], behind] of cases) assert.equal(seqBehind(seq, highest), behind, `${seq} after ${highest}`);
});
