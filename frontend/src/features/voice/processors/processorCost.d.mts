export type ProcessorCost = {
  blocks: number;
  seconds: number;
  medianMs: number;
  p99Ms: number;
  budgetShare: number;
  cpuMs: number;
  wallMs: number;
  allocatedBytes: number;
};
export const BUDGET_MS: number;
export function measureProcessorCost(options?: { seconds?: number }): Promise<ProcessorCost>;
export function describeCost(cost: ProcessorCost): string;
