// The delays before a channel topic is opened again.

export const CHAT_TOPIC_RETRY_MS = { afterClose: 2500, afterFailure: 4000 } as const;
