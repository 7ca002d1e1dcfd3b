// Where "/" and "/hub" lead a signed-in user: the first server's default
// channel, the welcome screen without servers, the friends page on failure.
import { serverIdLandingRoute, type LandingDeps } from "../features/serverAdmin";

export const WELCOME_PATH = "/hub/welcome";
export const LANDING_FAILED_PATH = "/friends";

export interface HubLandingDeps extends LandingDeps {
  listServers(): Promise<unknown>;
}

export async function hubLandingTarget(deps: HubLandingDeps): Promise<string> {
  try {
    const list = await deps.listServers();
    const first = Array.isArray(list) && list.length > 0 ? list[0] : null;
    const raw = first && typeof first === "object" ? (first as Record<string, unknown>).id : undefined;
    const id = typeof raw === "string" || typeof raw === "number" ? String(raw) : "";
    if (!id) return WELCOME_PATH;
    return await serverIdLandingRoute(id, deps);
  } catch {
    return LANDING_FAILED_PATH;
  }
}
