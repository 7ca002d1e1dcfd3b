import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

// The service as the hook reads it: the base mask and the roles, changed by the test.
const service = { mask: "0", roles: [] as unknown[], fail: false };
vi.mock("../api", () => ({
  serverDetails: () => ({
    invalidateServerDetails: () => undefined,
    getServerPermissions: async () => {
      if (service.fail) throw new Error("нет связи");
      return { base_permissions: service.mask };
    },
  }),
  listRoles: async () => service.roles,
}));

import { useChannelManagement, type ChannelManagement } from "./useChannelManagement";
import { pageEventNames } from "../../../service/pageEvents";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let seen: ChannelManagement | null = null;
function Probe() {
  seen = useChannelManagement("s1");
  return null;
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  Object.assign(service, { mask: "0", roles: [], fail: false });
});

const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));
const changed = () => act(() => void window.dispatchEvent(new CustomEvent(pageEventNames.serversChanged)));
const MANAGE = String(1 << 20);
const everyone = { id: "e", name: "@everyone", position: 0 };

describe("managing the open server's channels", () => {
  it("follows rights given and taken elsewhere, announced by the serversChanged page event", async () => {
    root = createRoot(document.createElement("div"));
    act(() => root!.render(<Probe />));
    await settle();
    expect(seen).toMatchObject({ manage: false, loading: false, roles: null });
    Object.assign(service, { mask: MANAGE, roles: [everyone] });
    changed();
    await settle();
    expect(seen).toMatchObject({ manage: true, roles: [expect.objectContaining({ id: "e" })] });
    // An unchanged role list keeps its object (an open dialog keeps its choices).
    const roles = seen!.roles;
    changed();
    await settle();
    expect(seen!.roles).toBe(roles);
    // A failed re-read keeps what is shown; rights taken away are followed.
    service.fail = true;
    changed();
    await settle();
    expect(seen).toMatchObject({ manage: true });
    Object.assign(service, { fail: false, mask: "0" });
    changed();
    await settle();
    expect(seen).toMatchObject({ manage: false, roles: null });
  });
});
