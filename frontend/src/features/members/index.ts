// What other features use of the members feature.
export { MemberList } from "./screens/MemberList";
export { ProfileCard } from "./screens/ProfileCard";
