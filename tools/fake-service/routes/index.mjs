// Every REST route of the stand-in by its name in the service's table
// (table.mjs), and the lookup of a request's route through the table's paths.
import { matchRoute } from "../table.mjs";
import { adminRoutes } from "./admin.mjs";
import { authRoutes } from "./auth.mjs";
import { billingRoutes } from "./billing.mjs";
import { communityRoutes } from "./community.mjs";
import { screenShareRoutes } from "./screenShare.mjs";
import { settingsRoutes } from "./settings.mjs";
import { socialRoutes } from "./social.mjs";
import { voiceRoutes } from "./voice.mjs";
import { voiceRoomsRoutes } from "./voiceRooms.mjs";

export const routes = {
  ...authRoutes,
  ...socialRoutes,
  ...settingsRoutes,
  ...billingRoutes,
  ...adminRoutes,
  ...communityRoutes,
  ...voiceRoutes,
  ...voiceRoomsRoutes,
  ...screenShareRoutes,
};

// The handler of a request and its path parameters, or null when the
// service has no such route.
export function findRoute(method, path) {
  const match = matchRoute(method, path);
  const handler = match && routes[match.name];
  return handler ? { name: match.name, handler, params: match.params } : null;
}
