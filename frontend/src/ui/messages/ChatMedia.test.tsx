import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";

import { resetApiClientState, setAccessToken } from "../../service/api/client";
import { MediaImage } from "./ChatMedia";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("chat images", () => {
  afterEach(() => resetApiClientState());

  it("load again with the token of the moment when the one they were drawn with is gone", () => {
    resetApiClientState();
    window.__VL_DESKTOP_RUNTIME__ = { network: { apiBaseUrl: "https://api.test" } } as never;
    // Drawn while a refresh had cleared the token.
    setAccessToken(null);
    const host = document.createElement("div");
    const root = createRoot(host);
    act(() => root.render(<MediaImage url="/media/chat/f1" alt="" />));
    const img = host.querySelector("img")!;
    expect(new URL(img.src).searchParams.get("access_token")).toBeNull();
    setAccessToken("fresh");
    act(() => void img.dispatchEvent(new Event("error")));
    expect(new URL(host.querySelector("img")!.src).searchParams.get("access_token")).toBe("fresh");
    expect(host.querySelector("img")!.getAttribute("referrerpolicy")).toBe("no-referrer");
    act(() => root.unmount());
  });
});
