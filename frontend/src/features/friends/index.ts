// The friends feature's face. Nothing outside the feature uses it: the app
// loads its screens by their own modules, on first use.
export {};
