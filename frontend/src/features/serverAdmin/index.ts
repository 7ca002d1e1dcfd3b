// What other features and the app use of the serverAdmin feature.
export { adminCaller, listServers } from "./api";
export { serverIdLandingRoute, type LandingDeps } from "./invites";
