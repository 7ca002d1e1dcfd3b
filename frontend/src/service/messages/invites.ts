// The invites a message links to: a server's invite and a person's friend
// link, previewed and (for a friend link) accepted.
import { callRoute } from "../api/client";

export const serverInvitePreview = (code: string) => callRoute<unknown>("invitePreview", { params: { code } });
export const friendInvitePreview = (slug: string) => callRoute<unknown>("friendInvitePreview", { params: { slug: slug.trim() } });
export const acceptFriendInvite = (slug: string) => callRoute<{ id?: string }>("friendInviteAccept", { params: { slug: slug.trim() } });
