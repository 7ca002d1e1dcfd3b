import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

// Addresses under /ok/ load, any other fails.
vi.mock("./avatarCache", async (original) => ({
  ...(await original<typeof import("./avatarCache")>()),
  browserAvatarLoader: {
    fetchBlob: async (url: string) => (url.includes("/ok/") ? new Blob([url]) : Promise.reject(new Error("avatar 404"))),
    toDataUrl: async (blob: Blob) => `data:image/png;base64,${btoa(await blob.text())}`,
  },
}));
const { Avatar } = await import("./Avatar");
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("an avatar whose address changes", () => {
  it.each([
    ["a failed load", "/media/avatars/missing.png"],
    ["an address that is not fetched", "avatar.png"],
  ])("shows the initials after %s, not the previous user's image", async (_label, next) => {
    const host = document.createElement("div");
    root = createRoot(host);
    act(() => root!.render(<Avatar url="/ok/olga.png" name="Olga Petrova" />));
    await settle();
    expect(host.querySelector("img")).not.toBeNull();
    act(() => root!.render(<Avatar url={next} name="Mila Sokolova" />));
    await settle();
    expect(host.querySelector("img")).toBeNull();
    expect(host.textContent).toBe("MS");
    // Back to a known address: its image at once.
    act(() => root!.render(<Avatar url="/ok/olga.png" name="Olga Petrova" />));
    expect(host.querySelector("img")).not.toBeNull();
  });
});
