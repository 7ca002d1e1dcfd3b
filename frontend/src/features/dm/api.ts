// The service's direct-message, friend and notification calls.
import { apiRequest } from "../../service/api/client";
import type { DirectMessage, NotificationRecord, Thread, UserProfile, UserRecord } from "./records";

const enc = encodeURIComponent;

type Items<T> = { items?: T[] } | T[] | null | undefined;

function itemsOf<T>(answer: Items<T>): T[] {
  if (Array.isArray(answer)) return answer;
  return Array.isArray(answer?.items) ? answer!.items! : [];
}

const post = <T = unknown,>(path: string, body?: unknown) =>
  apiRequest<T>(path, { method: "POST", body: body === undefined ? undefined : JSON.stringify(body) });

export async function listThreads(): Promise<Thread[]> {
  return itemsOf(await apiRequest<Items<Thread>>("/dm"));
}

const directInFlight = new Map<string, Promise<Thread>>();

// The thread with a user, opened when needed; concurrent calls for one user
// share one request.
export function openDirectThread(userId: string): Promise<Thread> {
  const id = String(userId ?? "").trim();
  const running = directInFlight.get(id);
  if (running) return running;
  const request = apiRequest<Thread>(`/dm/direct/${enc(id)}`).finally(() => directInFlight.delete(id));
  directInFlight.set(id, request);
  return request;
}

export async function listMessages(threadId: string, beforeMessageId?: string): Promise<DirectMessage[]> {
  const before = beforeMessageId ? `&before=${enc(beforeMessageId)}` : "";
  return itemsOf(await apiRequest<Items<DirectMessage>>(`/dm/${enc(threadId)}/messages?limit=50${before}`));
}

export function sendMessage(
  threadId: string,
  message: { content: string; replyToId?: string | null; files?: File[] },
): Promise<DirectMessage> {
  const path = `/dm/${enc(threadId)}/messages`;
  if (message.files && message.files.length > 0) {
    const form = new FormData();
    form.append("content", message.content);
    if (message.replyToId) form.append("reply_to_id", message.replyToId);
    for (const file of message.files) form.append("files", file, file.name);
    return apiRequest<DirectMessage>(path, { method: "POST", body: form });
  }
  return post<DirectMessage>(path, { content: message.content, reply_to_id: message.replyToId || null });
}

export function editMessage(threadId: string, messageId: string, content: string): Promise<DirectMessage> {
  return apiRequest<DirectMessage>(`/dm/${enc(threadId)}/messages/${enc(messageId)}`, {
    method: "PATCH",
    body: JSON.stringify({ content }),
  });
}

export function deleteMessage(threadId: string, messageId: string): Promise<unknown> {
  return apiRequest(`/dm/${enc(threadId)}/messages/${enc(messageId)}`, { method: "DELETE" });
}

export const markThreadRead = (threadId: string) => post(`/dm/${enc(threadId)}/read`);
export const startCall = (threadId: string) => post(`/dm/${enc(threadId)}/call/start`);
export const endCall = (threadId: string) => post(`/dm/${enc(threadId)}/call/end`);
export const callToken = (threadId: string, publishVideo = false) =>
  post<{ url?: string; token?: string; [field: string]: unknown }>(`/dm/${enc(threadId)}/livekit-token`, {
    publish_video: publishVideo,
  });

export const getUserProfile = (userId: string) => apiRequest<UserProfile>(`/users/${enc(userId)}`);

export const listFriends = async () => itemsOf(await apiRequest<Items<UserRecord>>("/friends/list"));
export const listIncomingRequests = async () => itemsOf(await apiRequest<Items<UserRecord>>("/friends/requests/incoming"));
export const listOutgoingRequests = async () => itemsOf(await apiRequest<Items<UserRecord>>("/friends/requests/outgoing"));

export async function searchUsers(text: string): Promise<UserRecord[]> {
  const q = String(text ?? "").trim();
  if (!q) return [];
  return itemsOf(await apiRequest<Items<UserRecord>>(`/friends/search?q=${enc(q)}`));
}

export async function sendFriendRequest(userId: string): Promise<string> {
  const answer = await post<{ status?: string }>(`/friends/${enc(userId)}`);
  return String(answer?.status ?? "");
}

export const acceptFriendRequest = (userId: string) => post(`/friends/${enc(userId)}/accept`);
export const declineFriendRequest = (userId: string) => post(`/friends/${enc(userId)}/decline`);
export const deleteFriend = (userId: string) => apiRequest(`/friends/${enc(userId)}`, { method: "DELETE" });

export const listNotifications = async () => itemsOf(await apiRequest<Items<NotificationRecord>>("/notifications"));
export const markNotificationRead = (id: string) => post(`/notifications/${enc(id)}/read`);
