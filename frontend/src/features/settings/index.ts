// The settings feature's face. Nothing outside the feature uses it yet: the
// app and other features load its screens by their own modules, on first use.
export {};
