// What other features and the app use of the voice feature.
export { useOptionalVoice } from "./VoiceProvider";
export { DmCallButton } from "./screens/Calls";
export { ChannelRowsSlot, useOpenServerPresence } from "./screens/ChannelRowsSlot";
export { ChannelScreenSlot } from "./screens/ChannelScreenSlot";
export { DmCallSlot } from "./screens/DmCallView";
export { UserPanelSlot } from "./screens/UserPanelSlot";
export { VoiceRootSlot } from "./screens/VoiceRootSlot";
