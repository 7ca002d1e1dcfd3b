// Paths of the public catalogue's service routes, taken from the service
// contract.
import { routePath } from "../../service/routes";

export const discoveryPaths = {
  catalogue: routePath("publicServers"),
  publicDonations: routePath("publicDonations"),
  // PUT {server_id}
  featured: routePath("publicDirectoryAdd"),
  // DELETE removes from the featured selection
  featuredServer: (serverId: string) => routePath("publicDirectoryRemove", { serverId }),
} as const;
