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

export function HubLanding() {
  const navigate = useNavigate();
  useEffect(() => {
    let alive = true;
    hubLandingRoute()
      .then((to) => alive && navigate(to, { replace: true }))
      .catch(() => alive && navigate("/friends", { replace: true }));
    return () => {
      alive = false;
    };
  }, [navigate]);
  return <LoadingScreen />;
}
