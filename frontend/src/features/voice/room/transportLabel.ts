// The connection type shown for the room, read from the publisher
// connection's statistics: the selected candidate pair and its local
// candidate's type and protocol.

import { text } from "../../../lib/decode";

type Stat = Record<string, unknown> & { id?: string; type?: string };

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
  const transport = values.find((s) => s.type === "transport" && text(s.selectedCandidatePairId));
  const pair = (transport && stats.get(text(transport.selectedCandidatePairId))) || values.find((s) => s.type === "candidate-pair" && s.selected === true);
  if (!pair) return null;
  const local = stats.get(text(pair.localCandidateId));
  const remote = stats.get(text(pair.remoteCandidateId));
  if (!local) return null;
  const protocol = (text(local.protocol) || text(remote?.protocol)).toLowerCase();
  const relayProtocol = text(local.relayProtocol).toLowerCase();
  switch (text(local.candidateType)) {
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
