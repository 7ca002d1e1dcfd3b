// The screen of "/" and "/hub": shows the loading screen while it finds
// where the user lands, then replaces itself with that route.
import { useEffect } from "react";
import { useLocation, useNavigate } from "react-router-dom";

import { adminCaller, listServers } from "../features/serverAdmin";
import { LoadingScreen } from "./guards";
import { hubLandingTarget } from "./hubLanding";

// Where the signed-in user lands now.
export function landingTarget(): Promise<string> {
  return hubLandingTarget({ listServers, call: adminCaller });
}

export function HubLanding() {
  const navigate = useNavigate();
  // Every arrival at the landing lands anew, also one made while this screen
  // is still shown (a navigation can keep it on screen while the next
  // route's code loads).
  const { key } = useLocation();
  useEffect(() => {
    let live = true;
    const here = window.location.pathname;
    void landingTarget().then((target) => {
      // A result that arrives after the screen has gone is dropped, and so is
      // one for a landing the user has already left: a route opened meanwhile
      // wins even while its screen is still loading.
      if (live && window.location.pathname === here) navigate(target, { replace: true });
    });
    return () => {
      live = false;
    };
  }, [navigate, key]);
  return <LoadingScreen />;
}
