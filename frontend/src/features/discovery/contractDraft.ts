// REST paths of the public server catalogue, gathered here until they move
// into the shared service contract.

export const discoveryPaths = {
  catalogue: "/servers/public",
  publicDonations: "/billing/donations/public",
  // PUT {server_id}
  featured: "/servers/public-directory",
  // DELETE removes from the featured selection
  featuredServer: (serverId: string) => `/servers/public-directory/${encodeURIComponent(serverId)}`,
} as const;
