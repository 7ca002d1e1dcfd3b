// Service paths the voice helpers call. Kept here until the shared service
// contract names them; callers go through an injected request function.
export const ICE_CONFIG_PATH = "/rtc/ice-config";

// A GET through the page's API client, answering the parsed JSON body.
export type ServiceGet = (path: string) => Promise<unknown>;
