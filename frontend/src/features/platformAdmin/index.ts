// What other features and the app use of the platformAdmin feature.
export { platformAdminCaller } from "./api";
export { blockUser, loadPanel, moderateMessage, releaseServer, restrictServer, search, unblockUser } from "./platformAdmin";
