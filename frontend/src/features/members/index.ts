// What other features use of the members feature.
export { Avatar } from "./screens/Avatar";
export { ProfileCard } from "./screens/ProfileCard";
export { readServerMembers } from "./membersCache";
