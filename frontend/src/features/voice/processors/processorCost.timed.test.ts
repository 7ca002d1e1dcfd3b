// @vitest-environment node
import { expect, it } from "vitest";
import { describeCost, measureProcessorCost } from "./processorCost.mjs";

// Gate and echo together must leave the audio thread most of each block, and
// the block loop must not allocate: one boxed number per block alone would
// be 16 bytes × 3750 blocks. What remains is a fixed amount from the engine
// re-tiering the code, the same for 10 s as for 40 s of audio.
// The time is the best of five runs: one run in a few takes about twice as
// long even on a quiet machine, the same code on fresh processors, which is
// the machine's doing rather than the processors'.
it("runs gate and echo in under a tenth of a block's time without allocating per block", async () => {
  const runs = [];
  for (let i = 0; i < 5; i++) runs.push(await measureProcessorCost({ seconds: 10 }));
  const best = runs.reduce((a, b) => (b.medianMs < a.medianMs ? b : a));
  console.log(describeCost(best));
  console.log(`medians of the five runs: ${runs.map((r) => `${(r.medianMs * 1000).toFixed(1)} us`).join(", ")}`);
  expect(best.budgetShare).toBeLessThan(0.1);
  for (const run of runs) expect(run.allocatedBytes).toBeLessThan(4096);
}, 60000);
