import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../api/errors";
import { ServerDetailsCache } from "./serverDetailsCache";

function setup() {
  let now = 0;
  const caller = {
    getServer: vi.fn(async (id: string) => ({ id, kind: "base" })),
    getSettingsSummary: vi.fn(async (id: string): Promise<unknown> => ({ id, kind: "summary" })),
    getPermissionsMe: vi.fn(async () => ({ base_permissions: "1" })),
  };
  const cache = new ServerDetailsCache(caller, () => now);
  return { cache, caller, advance: (ms: number) => (now += ms) };
}

describe("ServerDetailsCache", () => {
  it("answers from the cache within its lifetime and shares a request in flight", async () => {
    const { cache, caller, advance } = setup();
    const [a, b] = await Promise.all([cache.getServerDetails("s1"), cache.getServerDetails("s1")]);
    expect(a).toBe(b);
    advance(2999);
    await cache.getServerDetails("s1");
    expect(caller.getServer).toHaveBeenCalledTimes(1);
    advance(1);
    await cache.getServerDetails("s1");
    expect(caller.getServer).toHaveBeenCalledTimes(2);
  });

  it("does not keep failures, and every waiter sees the failure", async () => {
    const { cache, caller } = setup();
    caller.getServer.mockRejectedValueOnce(new Error("boom"));
    const results = await Promise.allSettled([cache.getServerDetails("s1"), cache.getServerDetails("s1")]);
    expect(results.map((r) => r.status)).toEqual(["rejected", "rejected"]);
    await expect(cache.getServerDetails("s1")).resolves.toMatchObject({ kind: "base" });
  });

  it.each([
    ["403", new ApiError("no", { status: 403, rawMessage: "forbidden" })],
    ["405", new ApiError("no", { status: 405, rawMessage: "method not allowed" })],
    ["not found text", new Error("route not found")],
  ])("falls back to the plain structure when the summary fails with %s", async (_label, error) => {
    const { cache, caller } = setup();
    caller.getSettingsSummary.mockRejectedValueOnce(error);
    await expect(cache.getServerDetails("s1", { preferSettingsSummary: true })).resolves.toMatchObject({ kind: "base" });
  });

  it("passes other summary failures on", async () => {
    const { cache, caller } = setup();
    caller.getSettingsSummary.mockRejectedValueOnce(new ApiError("oops", { status: 500, rawMessage: "oops" }));
    await expect(cache.getServerDetails("s1", { preferSettingsSummary: true })).rejects.toThrow("oops");
    expect(caller.getServer).not.toHaveBeenCalled();
  });

  it("invalidation drops stored and in-flight entries of that server only", async () => {
    const { cache, caller } = setup();
    await Promise.all([cache.getServerDetails("s1"), cache.getServerDetails("s2"), cache.getServerPermissions("s1")]);
    let release!: (v: unknown) => void;
    caller.getSettingsSummary.mockImplementationOnce(() => new Promise((r) => (release = r)));
    const late = cache.getServerDetails("s1", { preferSettingsSummary: true });
    cache.invalidateServerDetails("s1");
    release({ id: "s1", kind: "stale" });
    await late;
    await Promise.all([
      cache.getServerDetails("s1"),
      cache.getServerDetails("s2"),
      cache.getServerPermissions("s1"),
      cache.getServerDetails("s1", { preferSettingsSummary: true }),
    ]);
    expect(caller.getServer).toHaveBeenCalledTimes(3);
    expect(caller.getPermissionsMe).toHaveBeenCalledTimes(2);
    expect(caller.getSettingsSummary).toHaveBeenCalledTimes(2);
  });
});
