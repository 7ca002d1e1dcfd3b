// What other features and the app use of the layout feature.
export { publicLinkOrigin } from "./shell";
