import { describe, expect, it } from "vitest";
import { linkOrigin } from "../platform/linkOrigin";

describe("links for other people", () => {
  it.each([
    ["desktop uses the public origin", { isDesktop: true, publicOrigin: "https://velmora.example/", pageOrigin: "vlshell://app" }, "https://velmora.example"],
    ["desktop without a public origin falls back", { isDesktop: true, publicOrigin: " ", pageOrigin: "vlshell://app" }, "vlshell://app"],
    ["a browser uses its own origin", { isDesktop: false, publicOrigin: "https://velmora.example", pageOrigin: "https://web.test" }, "https://web.test"],
  ])("%s", (_label, options, origin) => {
    expect(linkOrigin(options)).toBe(origin);
  });
});
