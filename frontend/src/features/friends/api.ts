// The friend card lookup and the friend-invite calls.
import { callRoute } from "../../service/api/client";

export const friendProfile = (userId: string) => callRoute<unknown>("userProfile", { params: { userId } });
export { acceptFriendInvite, friendInvitePreview } from "../../service/messages/invites";
