import { describe, expect, it } from "vitest";

import {
  callingRefusal,
  dateLabel,
  displayName,
  friendItem,
  mergeThreads,
  messagePreview,
  messagingRefusal,
  notificationItem,
  type Thread,
} from "./records";

describe("workspace items", () => {
  it.each([
    [{ server_id: " s1 ", channel_id: "c1" }, "/hub/s1/channel/c1"],
    [{ server_id: "s1", channel_id: " " }, "/hub"],
    [null, "/hub"],
  ])("a stream notification with %j opens %s", (payload, to) => {
    expect(notificationItem({ id: "n", type: "stream_started", payload }).action).toEqual({ label: "Смотреть", to });
  });

  it("an unknown notification type gets the general texts", () => {
    expect(notificationItem({ id: "n", type: "x", read_at: "2026-01-01" })).toMatchObject({
      kind: "system",
      title: "Уведомление",
      unread: false,
      action: { to: "/friends" },
    });
  });

  it.each([
    [{ content: "  hi " }, "hi"],
    [{ content: "", attachments: [{ kind: " Image " }] }, "Изображение"],
    [{ attachments: [{ kind: "audio" }] }, "Аудио"],
    [{ attachments: [{ kind: "pdf" }] }, "Вложение"],
    [{ content: " ", attachments: [] }, ""],
  ])("preview of %j is %j", (message, preview) => {
    expect(messagePreview(message)).toBe(preview);
  });

  it("names and dates", () => {
    expect(displayName({ first_name: " Анна ", last_name: "", nickname: "anna" })).toBe("Анна");
    expect(displayName({ first_name: " ", last_name: " ", nickname: "anna" })).toBe("anna");
    expect(dateLabel("not a date")).toBe("Недавно");
    expect(dateLabel("2026-03-05T12:00:00Z")).toMatch(/^05 марта/);
  });

  it("a friend who is an online thread peer takes the peer's status and is shown as available", () => {
    const peers = new Map([["b", { id: "b", status: "idle", avatar_url: "/p.png" }]]);
    expect(friendItem({ id: "b", nickname: "bob", status: "offline" }, peers)).toMatchObject({
      status: "idle",
      avatarUrl: "/p.png",
      about: "Сейчас на платформе и доступен для личного чата.",
    });
    expect(friendItem({ id: "c", nickname: "carl" }, peers)).toMatchObject({ status: "offline", avatarUrl: null });
  });

  it.each([
    [{ profile: { privacy_message_scope: "friends" }, is_friend: false }, "Этот пользователь принимает личные сообщения только от друзей.", null],
    [{ profile: { privacy_call_scope: "none" }, is_friend: true }, null, "Этот пользователь отключил входящие личные звонки."],
    [{ profile: { privacy_call_scope: "friends" } }, null, "Этот пользователь принимает звонки только от друзей."],
    [{ profile: {}, is_friend: false }, null, null],
  ])("privacy of %j", (profile, message, call) => {
    expect(messagingRefusal(profile)).toBe(message);
    expect(callingRefusal(profile)).toBe(call);
  });
});

describe("merging threads", () => {
  const t = (id: string, over: Partial<Thread> = {}): Thread => ({ id, peer: { id: `p${id}` }, unread_count: 0, ...over });

  it("keeps the old list when nothing shown changed, and old records of unchanged threads", () => {
    const old = [t("1"), t("2")];
    expect(mergeThreads(old, [t("1"), t("2")])).toBe(old);
    const next = mergeThreads(old, [t("1"), t("2", { unread_count: 3 })]);
    expect(next).not.toBe(old);
    expect(next[0]).toBe(old[0]);
    expect(next[1].unread_count).toBe(3);
    expect(mergeThreads(old, [t("2"), t("1")]).map((x) => x.id)).toEqual(["2", "1"]);
  });
});
