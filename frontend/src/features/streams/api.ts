// The service's stream-room calls.
import { callRoute } from "../../service/api/client";
import { parseLaunchData, parseRoomState, parseViewerToken, type LaunchData, type StreamRoomState, type ViewerToken } from "./records";

type Ids = { serverId: string; channelId: string };

export const roomState = async (ids: Ids): Promise<StreamRoomState> => parseRoomState(await callRoute<unknown>("streamRoomState", { params: ids }));
export const viewerToken = async (ids: Ids): Promise<ViewerToken | null> => parseViewerToken(await callRoute<unknown>("streamRoomToken", { params: ids }));
export const prepareLaunch = async (ids: Ids, profileKey: string, refresh: boolean): Promise<LaunchData> =>
  parseLaunchData(await callRoute<unknown>("streamRoomIngress", { params: ids, body: { profile_key: profileKey, refresh } }));
export const stopBroadcast = (ids: Ids) => callRoute<unknown>("streamRoomStop", { params: ids });
