// Tests of chat screens draw into the document, where presses, scrolls and
// row lookups reach them; what they drew is taken down after each test.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";

const mounted: { host: HTMLElement; root: Root }[] = [];

export function bodyRoot(): { host: HTMLElement; root: Root } {
  const host = document.body.appendChild(document.createElement("div"));
  const entry = { host, root: createRoot(host) };
  mounted.push(entry);
  return entry;
}

export function unmountBodyRoots(): void {
  for (const { host, root } of mounted.splice(0)) {
    act(() => root.unmount());
    host.remove();
  }
}
