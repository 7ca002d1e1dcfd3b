// The service's picture addresses for the screen tests: the addresses
// containing "/good-" answer with a PNG, every other one with 404.
import { vi } from "vitest";

export function stubPictureService() {
  const fetched = vi.fn(async (url: string) =>
    url.includes("/good-")
      ? ({ ok: true, status: 200, blob: async () => new Blob(["png"], { type: "image/png" }) } as unknown as Response)
      : ({ ok: false, status: 404, blob: async () => new Blob([]) } as unknown as Response),
  );
  vi.stubGlobal("fetch", fetched);
  return fetched;
}

// Where the page fetches a picture the service names by path.
export const underApiBase = (path: string) => `${location.origin}/api${path}`;
