// Server summaries of the joined-server list, checked field by field.
import { idText } from "../../lib/decode";

export interface ServerSummary {
  id: string;
  owner_id: string;
  name: string;
  plan: string;
  logo_url: string;
  created_at: string;
}

export function parseServerSummaries(answer: unknown): ServerSummary[] {
  const list = Array.isArray(answer) ? answer : [];
  return list.flatMap((item) => {
    if (!item || typeof item !== "object") return [];
    const raw = item as Record<string, unknown>;
    const id = idText(raw.id);
    if (!id) return [];
    return [{ id, owner_id: idText(raw.owner_id), name: idText(raw.name), plan: idText(raw.plan), logo_url: idText(raw.logo_url), created_at: idText(raw.created_at) }];
  });
}

export function sameSummary(a: ServerSummary, b: ServerSummary): boolean {
  return a.owner_id === b.owner_id && a.name === b.name && a.plan === b.plan && a.logo_url === b.logo_url && a.created_at === b.created_at;
}
