import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";

// Server details answer at once; permissions wait for the test, per server.
const service = vi.hoisted(() => ({ permissions: new Map<string, (answer: unknown) => void>() }));
vi.mock("../../../service/session/authContext", () => ({ useAuth: () => ({ user: { id: "me" } }) }));
vi.mock("../../../service/community/useServerStructure", () => ({ useServerStructure: () => ({ structure: null }) }));
vi.mock("../../../service/community/servers", () => ({
  structureStore: () => ({ getSnapshot: () => ({ serverId: "" }), reload: async () => undefined }),
  serverDetails: () => ({
    getServerDetails: async (id: string) => ({ id, name: id, owner_id: "owner", categories: [], channels: [] }),
    getServerPermissions: (id: string) => new Promise((resolve) => service.permissions.set(id, resolve)),
    invalidateServerDetails: () => undefined,
  }),
}));

import { useOpenServer, type OpenServer } from "./useOpenServer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const A = "aaaaaaaa-0000-4000-8000-000000000001";
const B = "bbbbbbbb-0000-4000-8000-000000000002";
const CREATE_INVITES = 1n << 25n;

describe("open server", () => {
  it("gives the next server no rights from the previous one's mask while its own loads", async () => {
    let seen: OpenServer | null = null;
    function Probe({ id }: { id: string }) {
      seen = useOpenServer(id);
      return null;
    }
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<Probe id={A} />));
    await act(async () => service.permissions.get(A)!({ base_permissions: CREATE_INVITES.toString() }));
    expect(seen!.rights.invite).toBe(true);

    await act(async () => root.render(<Probe id={B} />));
    expect(seen!.details?.id).toBe(B);
    expect([seen!.rights.invite, seen!.permissionsLoading]).toEqual([false, true]);
    await act(async () => service.permissions.get(B)!({ base_permissions: "0" }));
    expect([seen!.rights.invite, seen!.permissionsLoading]).toEqual([false, false]);
    act(() => root.unmount());
  });
});
