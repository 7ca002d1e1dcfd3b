// What other features and the app use of the friends feature.
export { linkOrigin } from "./friendsLogic";
