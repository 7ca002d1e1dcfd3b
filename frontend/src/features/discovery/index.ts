// What other features and the app use of the discovery feature.
export { discoveryCaller } from "./api";
export { loadCatalogue, loadPublicDonations, setFeatured } from "./discovery";
