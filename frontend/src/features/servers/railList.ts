// The rail's list of joined servers: free servers are completed from their
// structure, an unchanged server keeps its previous object, and of reloads
// that overlap only the last one started counts, so that an older answer
// (or its failure) never replaces a newer list.
import { planOf } from "../../service/community/permissions";
import { parseServerStructure } from "../../service/community/serverRecords";
import { parseServerSummaries, sameSummary, type ServerSummary } from "./summaries";

export type RailListDeps = {
  listServers: () => Promise<unknown>;
  getServer: (serverId: string) => Promise<unknown>;
};

export type RailLoad = { stale: true } | { stale: false; list: ServerSummary[] } | { stale: false; error: unknown };

async function loadRail(previous: readonly ServerSummary[], deps: RailListDeps): Promise<ServerSummary[]> {
  const listed = parseServerSummaries(await deps.listServers());
  const completed = await Promise.all(
    listed.map(async (s) => {
      if (planOf(s.plan) !== "free") return s;
      try {
        const full = parseServerStructure(await deps.getServer(s.id));
        return { ...s, plan: full.plan || s.plan, logo_url: full.logo_url || s.logo_url };
      } catch {
        return s;
      }
    }),
  );
  const byId = new Map(previous.map((s) => [s.id, s]));
  return completed.map((s) => {
    const old = byId.get(s.id);
    return old && sameSummary(old, s) ? old : s;
  });
}

export class RailList {
  private issued = 0;

  constructor(private readonly deps: RailListDeps) {}

  async load(previous: () => readonly ServerSummary[]): Promise<RailLoad> {
    const seq = ++this.issued;
    try {
      const list = await loadRail(previous(), this.deps);
      return seq === this.issued ? { stale: false, list } : { stale: true };
    } catch (error) {
      return seq === this.issued ? { stale: false, error } : { stale: true };
    }
  }
}
