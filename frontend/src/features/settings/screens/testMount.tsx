// Mounts one settings screen in a detached container for the screen tests.
import { act, type ReactNode } from "react";
import { createRoot } from "react-dom/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface MountedScreen {
  container: HTMLDivElement;
  render(node: ReactNode): Promise<void>;
  press(name: string): Promise<void>;
  type(name: string, value: string): Promise<void>;
  unmount(): void;
}

export function mountScreen(): MountedScreen {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  const named = <E extends HTMLElement>(name: string): E => {
    const element = container.querySelector<E>(`[name="${name}"]`);
    if (!element) throw new Error(`nothing named ${name}`);
    return element;
  };
  return {
    container,
    render: (node) => act(async () => root.render(node)),
    press: (name) => act(async () => named<HTMLButtonElement>(name).click()),
    // Sets the value the way a keystroke does, so React sees the change.
    type: (name, value) =>
      act(async () => {
        const input = named<HTMLInputElement>(name);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(input, value);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }),
    unmount: () => {
      act(() => root.unmount());
      container.remove();
    },
  };
}
