// What other features and the app use of the streams feature.
export { StreamRoom } from "./screens/StreamRoom";
