// Page size of a chat's history and the delays before a channel topic is
// opened again.

export const CHAT_PAGE_SIZE = 50;

export const CHAT_TOPIC_RETRY_MS = { afterClose: 2500, afterFailure: 4000 } as const;
