// Whether the page is shown; outside a browser it counts as shown.
export function pageVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState === "visible";
}
