// @vitest-environment node
import { expect, it } from "vitest";
import { describeCost, measureProcessorCost } from "./processorCost.mjs";

// Gate and echo together must leave the audio thread most of each block, and
// the block loop must not allocate: one boxed number per block alone would
// be 16 bytes × 3750 blocks. What remains is a fixed amount from the engine
// re-tiering the code, the same for 10 s as for 40 s of audio.
it("runs gate and echo in under a tenth of a block's time without allocating per block", async () => {
  const cost = await measureProcessorCost({ seconds: 10 });
  console.log(describeCost(cost));
  expect(cost.budgetShare).toBeLessThan(0.1);
  expect(cost.allocatedBytes).toBeLessThan(4096);
}, 60000);
