// The service's member list and profile-card calls.
import { callRoute } from "../../service/api/client";

export const listServerMembers = (serverId: string) => callRoute<unknown>("serverMembers", { params: { serverId } });
export const profileCard = (serverId: string, userId: string) =>
  callRoute<unknown>("serverMemberProfileCard", { params: { serverId, userId } });
