// The page's modules that end-to-end scenarios drive directly in the running
// page. Importing this entry gives the same module instances the page uses.
export * as apiClient from "./service/api/client";
export * as apiErrors from "./service/api/errors";
export * as antiAbuse from "./service/api/antiAbuse";
export * as captcha from "./service/api/captcha";
export { desktopBridge } from "./platform/desktopBridge";
export { liveStreamCount } from "./platform/liveStreams";
// The voice test entry, loaded only when a scenario asks for it (a release
// build carries neither it nor this entry).
export const voiceTest = () => import("./features/voice/testEntry");
