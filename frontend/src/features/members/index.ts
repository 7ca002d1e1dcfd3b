// What other features use of the members feature.
export { Avatar } from "./screens/Avatar";
