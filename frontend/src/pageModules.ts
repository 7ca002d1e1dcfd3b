// The page's modules that end-to-end scenarios drive directly in the running
// page. Importing this entry gives the same module instances the page uses.
export * as apiClient from "./api/client";
export * as apiErrors from "./api/errors";
export * as antiAbuse from "./api/antiAbuse";
export * as captcha from "./api/captcha";
export { desktopBridge } from "./host/desktopBridge";
export { liveStreamCount } from "./host/liveStreams";
