import { describe, expect, it, vi } from "vitest";
import { AvatarCache } from "./avatarCache";

describe("avatar cache", () => {
  it("makes one request for concurrent loads of one address and keeps the result", async () => {
    const loader = { fetchBlob: vi.fn(async () => new Blob(["x"])), toDataUrl: vi.fn(async () => "data:image/png;base64,eA==") };
    const cache = new AvatarCache(loader);
    const [a, b] = await Promise.all([cache.load("/media/a.png"), cache.load("/media/a.png")]);
    expect(a).toBe("data:image/png;base64,eA==");
    expect(b).toBe(a);
    await cache.load("/media/a.png");
    expect(loader.fetchBlob).toHaveBeenCalledTimes(1);
  });

  it("gives no image for a failed fetch or a non-fetchable address", async () => {
    const loader = { fetchBlob: vi.fn(async () => Promise.reject(new Error("404"))), toDataUrl: vi.fn() };
    const cache = new AvatarCache(loader);
    expect(await cache.load("https://cdn.test/x.png")).toBeNull();
    expect(await cache.load("data:image/png;base64,AA")).toBeNull();
    expect(loader.fetchBlob).toHaveBeenCalledTimes(1);
  });
});
