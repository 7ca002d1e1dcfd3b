// The billing feature's face. Nothing outside the feature uses it: the app
// loads its screens by their own modules, on first use, and hands them to the
// screens that show them.
export {};
