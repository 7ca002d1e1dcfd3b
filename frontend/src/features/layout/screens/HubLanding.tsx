// The hub landing: the first joined server's default channel, the welcome
// page without servers, the friends page when the list cannot be read.
import { useEffect } from "react";
import { useNavigate } from "react-router-dom";

import { LoadingScreen } from "../../../app/guards";
import { isForbiddenOrNotFound } from "../../../service/api/errors";
import { getServer, listServers } from "../../servers/api";
import { defaultChannelRoute } from "../../servers/channelTree";
import { parseServerStructure } from "../../servers/records";
import { parseServerSummaries } from "../../servers/summaries";

const LANDING_RETRY_MS = 220;

export async function serverLandingRoute(serverId: string): Promise<string> {
  let answer: unknown;
  try {
    answer = await getServer(serverId);
  } catch (first) {
    if (!isForbiddenOrNotFound(first)) throw first;
    await new Promise((resolve) => setTimeout(resolve, LANDING_RETRY_MS));
    answer = await getServer(serverId);
  }
  return defaultChannelRoute(parseServerStructure(answer));
}

export async function hubLandingRoute(): Promise<string> {
  const first = parseServerSummaries(await listServers())[0];
  return first ? serverLandingRoute(first.id) : "/hub/welcome";
}

// A landing answer is used only while the page still shows the landing: a
// route opened meanwhile (even one whose screen is still loading) wins.
export function stillOn(path: string): boolean {
  return window.location.pathname === path;
}

export function HubLanding() {
  const navigate = useNavigate();
  useEffect(() => {
    let alive = true;
    const here = window.location.pathname;
    const go = (to: string) => alive && stillOn(here) && navigate(to, { replace: true });
    hubLandingRoute().then(go, () => go("/friends"));
    return () => {
      alive = false;
    };
  }, [navigate]);
  return <LoadingScreen />;
}
