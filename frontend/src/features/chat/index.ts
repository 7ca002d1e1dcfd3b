// What other features and the app use of the chat feature.
export { ChannelChat } from "./screens/ChannelChat";
