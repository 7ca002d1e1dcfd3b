// What other features use of the members feature.
export { bannerTheme } from "./memberGroups";
export { readServerMembers, writeServerMembers } from "./membersCache";
export { parseMembers } from "./records";
export { Avatar } from "./screens/Avatar";
export { MemberList } from "./screens/MemberList";
export { ProfileCard } from "./screens/ProfileCard";
