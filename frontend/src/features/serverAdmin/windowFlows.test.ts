import { describe, expect, it, vi } from "vitest";
import { ApiError } from "../../service/api/errors";
import { callerByMethod } from "../../service/sentPaths";
import { parseAccessSettings } from "./access";
import { decideApplication, deleteServer, loadApplications, loadSettingsWindow, saveAccess } from "./windowFlows";
import { pageEventNames } from "../../service/pageEvents";

const SERVER = "0f8b1c2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";

function unavailable() {
  const events = new EventTarget();
  const seen: unknown[] = [];
  events.addEventListener(pageEventNames.serverUnavailable, (e) => seen.push((e as CustomEvent).detail));
  return { deps: { session: { getItem: () => null, removeItem: vi.fn() }, events, log: vi.fn() }, seen };
}

describe("settings window load", () => {
  it("an invalid id sends nothing", async () => {
    const source = { getServerDetails: vi.fn(), getServerPermissions: vi.fn() };
    expect(await loadSettingsWindow(source, "abc", null, unavailable().deps)).toEqual({ kind: "invalid" });
    expect(source.getServerDetails).not.toHaveBeenCalled();
  });

  it("a failed permission answer gives mask 0, so only the owner gets in", async () => {
    const source = {
      getServerDetails: vi.fn(async () => ({ id: SERVER, name: "S", owner_id: "7" })),
      getServerPermissions: vi.fn(async () => { throw new Error("x"); }),
    };
    expect((await loadSettingsWindow(source, SERVER, { id: "8" }, unavailable().deps)).kind).toBe("denied");
    expect(await loadSettingsWindow(source, SERVER, { id: 7 }, unavailable().deps)).toMatchObject({ kind: "ready", owner: true, mask: 0n });
    expect(source.getServerDetails).toHaveBeenCalledWith(SERVER, { preferSettingsSummary: true });
  });

  it("a blocked server is reported unavailable", async () => {
    const { deps, seen } = unavailable();
    const source = {
      getServerDetails: vi.fn(async () => { throw new ApiError("Сервер заблокирован", { status: 403, rawMessage: "server blocked by platform administration" }); }),
      getServerPermissions: vi.fn(),
    };
    expect(await loadSettingsWindow(source, SERVER, null, deps)).toEqual({ kind: "failed", message: "Сервер заблокирован" });
    expect(seen).toEqual([{ serverId: SERVER, reason: "platform_blocked", source: "hub-settings-fetch", message: "server blocked by platform administration" }]);
  });
});

describe("server deletion and access save", () => {
  it("deletes only for the owner with the word, then reports the server gone", async () => {
    const { deps, seen } = unavailable();
    const remove = vi.fn(async () => ({}));
    const caller = callerByMethod({ delete: remove });
    expect(await deleteServer(caller, SERVER, false, "УДАЛИТЬ", deps)).toEqual({ ok: false, error: null });
    expect(await deleteServer(caller, SERVER, true, "удалить ", deps)).toEqual({ ok: true });
    expect(remove).toHaveBeenCalledTimes(1);
    expect(remove).toHaveBeenCalledWith(`/servers/${SERVER}`);
    expect(seen).toMatchObject([{ reason: "deleted", source: "hub-settings-delete", message: "server deleted by owner" }]);
  });

  it("an application form without questions saves the default one", async () => {
    const put = vi.fn(async () => ({}));
    const get = vi.fn(async (path: string) => (path.endsWith("access-invite") ? { invite_url: "/join/x" } : { access_mode: "application" }));
    const settings = { ...parseAccessSettings({ access_mode: "application" }), questions: [] };
    const result = await saveAccess(callerByMethod({ get, put }), SERVER, settings);
    expect((put.mock.calls[0] as unknown[])[1]).toMatchObject({ questions: [{ kind: "short_text", prompt: "Почему вы хотите присоединиться к серверу?", required: true, options: [] }] });
    expect(result).toMatchObject({ ok: true, inviteUrl: "/join/x", message: "Настройки доступности сохранены." });
  });

  it("a stored save stays a success when the reload after it fails; a failed PUT does not", async () => {
    const settings = parseAccessSettings({ access_mode: "invite_only", rules_enabled: true, rules_text: "Be kind" });
    const get = vi.fn(async () => { throw new Error("network down"); });
    const result = await saveAccess(callerByMethod({ get, put: vi.fn(async () => ({})) }), SERVER, settings);
    expect(result).toEqual({ ok: true, settings, inviteUrl: null, message: "Настройки доступности сохранены." });
    const refused = vi.fn(async () => { throw new Error("Нет доступа"); });
    expect(await saveAccess(callerByMethod({ get, put: refused }), SERVER, settings)).toEqual({ ok: false, error: "Нет доступа" });
  });
});

describe("applications queue", () => {
  it("reads answers, keeps the list on a failed load and posts the decision", async () => {
    const get = vi.fn(async () => [{ id: "a1", user_nickname: "anna", answers: [{ prompt: "?", text: " " }, { prompt: "!", option_label: "Да" }] }]);
    const [app] = await loadApplications(callerByMethod({ get }), SERVER, []);
    expect(app.answers.map((a) => a.answer)).toEqual(["Без ответа", "Да"]);
    get.mockRejectedValueOnce(new Error("x"));
    expect(await loadApplications(callerByMethod({ get }), SERVER, [app])).toEqual([app]);
    const post = vi.fn(async () => ({}));
    expect(await decideApplication(callerByMethod({ post }), SERVER, "a1", "approve")).toEqual({ ok: true });
    expect(post).toHaveBeenCalledWith(`/servers/${SERVER}/join-applications/a1/approve`, {});
  });
});
