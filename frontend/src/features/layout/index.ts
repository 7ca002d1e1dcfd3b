// The layout feature is composed by the app from its screens, loaded by
// route; other features use nothing of it.
export {};
