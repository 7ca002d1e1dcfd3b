// The open thread's peer from a route "/dm/{peerId}".
export function routePeerId(pathname: string): string {
  const match = /^\/dm\/([^/]+)/.exec(pathname);
  if (!match) return "";
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return match[1];
  }
}
