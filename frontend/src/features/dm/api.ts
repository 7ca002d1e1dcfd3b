// The service's direct-message, friend and notification calls.
import { callRoute } from "../../service/api/client";
import type { DirectMessage, NotificationRecord, Thread, UserProfile, UserRecord } from "../../service/workspace/records";

type Items<T> = { items?: T[] } | T[] | null | undefined;

function itemsOf<T>(answer: Items<T>): T[] {
  if (Array.isArray(answer)) return answer;
  return Array.isArray(answer?.items) ? answer!.items! : [];
}

export async function listThreads(): Promise<Thread[]> {
  return itemsOf(await callRoute<Items<Thread>>("dmThreads"));
}

const directInFlight = new Map<string, Promise<Thread>>();

// The thread with a user, opened when needed; concurrent calls for one user
// share one request.
export function openDirectThread(userId: string): Promise<Thread> {
  const id = String(userId ?? "").trim();
  const running = directInFlight.get(id);
  if (running) return running;
  const request = callRoute<Thread>("dmDirectThread", { params: { userId: id } }).finally(() => directInFlight.delete(id));
  directInFlight.set(id, request);
  return request;
}

export async function listMessages(threadId: string, beforeMessageId?: string): Promise<DirectMessage[]> {
  const query = { limit: 50, before: beforeMessageId || undefined };
  return itemsOf(await callRoute<Items<DirectMessage>>("dmMessages", { params: { threadId }, query }));
}

export function sendMessage(
  threadId: string,
  message: { content: string; replyToId?: string | null; files?: File[] },
): Promise<DirectMessage> {
  const params = { threadId };
  if (message.files && message.files.length > 0) {
    const form = new FormData();
    form.append("content", message.content);
    if (message.replyToId) form.append("reply_to_id", message.replyToId);
    for (const file of message.files) form.append("files", file, file.name);
    return callRoute<DirectMessage>("dmSendMessage", { params, body: form });
  }
  return callRoute<DirectMessage>("dmSendMessage", {
    params,
    body: { content: message.content, reply_to_id: message.replyToId || null },
  });
}

export function editMessage(threadId: string, messageId: string, content: string): Promise<DirectMessage> {
  return callRoute<DirectMessage>("dmEditMessage", { params: { threadId, messageId }, body: { content } });
}

export function deleteMessage(threadId: string, messageId: string): Promise<unknown> {
  return callRoute("dmDeleteMessage", { params: { threadId, messageId } });
}

export const markThreadRead = (threadId: string) => callRoute("dmMarkRead", { params: { threadId } });
export const startCall = (threadId: string) => callRoute("dmCallStart", { params: { threadId } });
export const endCall = (threadId: string) => callRoute("dmCallEnd", { params: { threadId } });
export const callToken = (threadId: string, publishVideo = false) =>
  callRoute<{ url?: string; token?: string; [field: string]: unknown }>("dmCallToken", {
    params: { threadId },
    body: { publish_video: publishVideo },
  });

export const getUserProfile = (userId: string) => callRoute<UserProfile>("userProfile", { params: { userId } });

export const listFriends = async () => itemsOf(await callRoute<Items<UserRecord>>("friendsList"));
export const listIncomingRequests = async () => itemsOf(await callRoute<Items<UserRecord>>("friendsIncoming"));
export const listOutgoingRequests = async () => itemsOf(await callRoute<Items<UserRecord>>("friendsOutgoing"));

export async function searchUsers(text: string): Promise<UserRecord[]> {
  const q = String(text ?? "").trim();
  if (!q) return [];
  return itemsOf(await callRoute<Items<UserRecord>>("friendsSearch", { query: { q } }));
}

export async function sendFriendRequest(userId: string): Promise<string> {
  const answer = await callRoute<{ status?: string }>("friendRequest", { params: { userId } });
  return String(answer?.status ?? "");
}

export const acceptFriendRequest = (userId: string) => callRoute("friendAccept", { params: { userId } });
export const declineFriendRequest = (userId: string) => callRoute("friendDecline", { params: { userId } });
export const deleteFriend = (userId: string) => callRoute("friendDelete", { params: { userId } });

export const listNotifications = async () => itemsOf(await callRoute<Items<NotificationRecord>>("notificationsList"));
export const markNotificationRead = (id: string) => callRoute("notificationRead", { params: { id } });
