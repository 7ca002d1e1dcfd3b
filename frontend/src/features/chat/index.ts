// What other features and the app use of the chat feature.
export { acceptFriendInvite, friendInvitePreview } from "./api";
export { startAudioPlayback } from "./audioPlayer";
export { messageTime } from "./grouping";
export { foldedText } from "./longText";
export { mergeMessages, messagePaging, removeMessage, replaceLoaded } from "./paging";
export { parseMessage, type Attachment, type Message } from "./records";
export { AudioPlayerBar } from "./screens/AudioPlayerBar";
export { ChannelChat } from "./screens/ChannelChat";
export { Composer } from "./screens/Composer";
export { ImageViewer } from "./screens/ImageViewer";
export { friendStatusText } from "./screens/InviteCards";
export type { MessageActions } from "./screens/MessageItem";
export { MessageList, type MessageListHandle } from "./screens/MessageList";
export { useComposer } from "./useComposer";
