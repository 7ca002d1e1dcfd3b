// The connection-type label of a room connection, read from the publisher
// connection's statistics: which candidate pair carries the media and over
// what.

type Stat = Record<string, unknown> & { id?: string; type?: string };

// An RTCStatsReport or anything with its iteration (tests pass a Map).
export type StatsLike = { forEach(callback: (value: unknown, key: string) => void): void };

function lower(value: unknown): string {
  return typeof value === "string" ? value.toLowerCase() : "";
}

export function connectionTypeLabel(report: StatsLike | null | undefined): string | undefined {
  if (!report) return undefined;
  const byId = new Map<string, Stat>();
  report.forEach((value, key) => {
    if (typeof value === "object" && value !== null) byId.set(typeof (value as Stat).id === "string" ? ((value as Stat).id as string) : key, value as Stat);
  });
  const stats = [...byId.values()];
  let pair: Stat | undefined;
  const transport = stats.find((s) => s.type === "transport" && typeof s.selectedCandidatePairId === "string");
  if (transport) pair = byId.get(transport.selectedCandidatePairId as string);
  if (!pair) pair = stats.find((s) => s.type === "candidate-pair" && s.selected === true);
  if (!pair) return undefined;
  const local = typeof pair.localCandidateId === "string" ? byId.get(pair.localCandidateId) : undefined;
  const remote = typeof pair.remoteCandidateId === "string" ? byId.get(pair.remoteCandidateId) : undefined;
  const protocol = lower(local?.protocol) || lower(remote?.protocol);
  const type = lower(local?.candidateType);
  if (type === "relay") {
    const relay = lower(local?.relayProtocol);
    if (relay === "tls") return "TURN/TLS";
    if (protocol === "tcp" || relay === "tcp") return "TURN/TCP";
    return "TURN/UDP";
  }
  if (type === "srflx") return "UDP";
  if (type === "host") return protocol === "tcp" ? "TCP" : "UDP";
  return protocol === "" ? undefined : protocol.toUpperCase();
}

// Reads the statistics and labels them; no statistics or a failure gives none.
export async function readConnectionTypeLabel(getStats: () => Promise<StatsLike | null | undefined> | undefined): Promise<string | undefined> {
  try {
    return connectionTypeLabel(await getStats());
  } catch {
    return undefined;
  }
}
