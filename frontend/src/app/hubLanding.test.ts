import { afterEach, describe, expect, it, vi } from "vitest";

import { ApiError } from "../service/api/errors";
import { callerByPath } from "../service/sentPaths";
import { hubLandingTarget } from "./hubLanding";
import { legalLinkFor } from "./LegalRedirect";
import { LEGAL_BASE_URL } from "../ui/legal/legalDocuments";

const ID = "11111111-2222-3333-4444-555555555555";
const server = { id: ID, channels: [{ id: "c-text", type: "text", name: "general", position: 0 }] };
const notFound = () => new ApiError("Не найдено", { status: 404, rawMessage: "not found" });

afterEach(() => vi.useRealTimers());

describe("hub landing", () => {
  it.each([
    ["no servers", async () => [], "/hub/welcome"],
    ["an answer that is not a list", async () => ({ items: [] }), "/hub/welcome"],
    ["a first entry without an id", async () => [{ name: "x" }], "/hub/welcome"],
    ["a failing list", async () => Promise.reject(new Error("boom")), "/friends"],
  ])("%s", async (_, listServers, target) => {
    const getServer = vi.fn();
    expect(await hubLandingTarget({ listServers, call: callerByPath(getServer) })).toBe(target);
    expect(getServer).not.toHaveBeenCalled();
  });

  it("opens the first server's default channel", async () => {
    const getServer = vi.fn(async () => server);
    const target = await hubLandingTarget({ listServers: async () => [{ id: ID }, { id: "other" }], call: callerByPath(getServer) });
    expect(target).toBe(`/hub/${ID}/channel/c-text`);
    expect(getServer).toHaveBeenCalledWith("GET", `/servers/${ID}`);
  });

  it("reads a not-found server once more after 220 ms, then lands", async () => {
    vi.useFakeTimers();
    const getServer = vi.fn().mockRejectedValueOnce(notFound()).mockResolvedValueOnce(server);
    const pending = hubLandingTarget({ listServers: async () => [{ id: ID }], call: callerByPath(getServer) });
    await vi.advanceTimersByTimeAsync(219);
    expect(getServer).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toBe(`/hub/${ID}/channel/c-text`);
    expect(getServer).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["a second not-found", [notFound(), notFound()]],
    ["a failure that is not not-found, without a retry", [new ApiError("Ошибка", { status: 500, rawMessage: "boom" })]],
  ])("goes to the friends page on %s", async (_, failures) => {
    vi.useFakeTimers();
    const getServer = vi.fn();
    for (const f of failures) getServer.mockRejectedValueOnce(f);
    const pending = hubLandingTarget({ listServers: async () => [{ id: ID }], call: callerByPath(getServer) });
    await vi.advanceTimersByTimeAsync(500);
    expect(await pending).toBe("/friends");
    expect(getServer).toHaveBeenCalledTimes(failures.length);
  });
});

describe("legal link", () => {
  it.each([
    ["privacy", "privacy"],
    ["terms", "terms"],
    ["nothing-like-it", "terms"],
    [undefined, "terms"],
  ])("%s leads to the %s document", (slug, doc) => {
    expect(legalLinkFor(slug)).toBe(`${LEGAL_BASE_URL}/${doc}`);
  });
});
