// The connection type shown for the room, read from the publisher
// connection's statistics: the selected candidate pair and its local
// candidate's type and protocol.

type Stat = Record<string, unknown> & { id?: string; type?: string };

function str(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// The browser's statistics report (a map from id to statistic; iterating it
// gives [id, statistic] pairs) or a list of statistics: both go through
// forEach with the statistic first.
export type StatsReport = { forEach(callback: (stat: unknown) => void): void };

export function transportLabelFromStats(report: StatsReport | null | undefined): string | null {
  if (!report || typeof report.forEach !== "function") return null;
  const stats = new Map<string, Stat>();
  report.forEach((value) => {
    const s = value as Stat | null;
    if (s && typeof s === "object" && typeof s.id === "string") stats.set(s.id, s);
  });
  const values = [...stats.values()];
  const transport = values.find((s) => s.type === "transport" && str(s.selectedCandidatePairId));
  const pair = (transport && stats.get(str(transport.selectedCandidatePairId))) || values.find((s) => s.type === "candidate-pair" && s.selected === true);
  if (!pair) return null;
  const local = stats.get(str(pair.localCandidateId));
  const remote = stats.get(str(pair.remoteCandidateId));
  if (!local) return null;
  const protocol = (str(local.protocol) || str(remote?.protocol)).toLowerCase();
  const relayProtocol = str(local.relayProtocol).toLowerCase();
  switch (str(local.candidateType)) {
    case "relay":
      if (relayProtocol === "tls") return "TURN/TLS";
      return protocol === "tcp" || relayProtocol === "tcp" ? "TURN/TCP" : "TURN/UDP";
    case "srflx":
      return "UDP";
    case "host":
      return protocol === "tcp" ? "TCP" : "UDP";
    default:
      return protocol ? protocol.toUpperCase() : null;
  }
}

// Reads the label from the room's publisher connection; none when it has
// no statistics or they fail.
export async function measureTransportLabel(getStats: (() => Promise<StatsReport>) | undefined): Promise<string | null> {
  if (!getStats) return null;
  try {
    return transportLabelFromStats(await getStats());
  } catch {
    return null;
  }
}
