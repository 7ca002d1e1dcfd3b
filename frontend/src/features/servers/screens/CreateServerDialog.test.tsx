import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

const createServer = vi.fn();
vi.mock("../api", () => ({ createServer: (...args: unknown[]) => createServer(...args) }));

import { CreateServerDialog } from "./CreateServerDialog";
import { pageEventNames } from "../../../service/pageEvents";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  createServer.mockReset();
});

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function mount() {
  const onCreated = vi.fn();
  const host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  const render = (open: boolean) =>
    act(() => root!.render(<CreateServerDialog open={open} limitText={null} onClose={() => undefined} onCreated={onCreated} />));
  render(true);
  const submit = async (name: string, tag: string) => {
    type(host.querySelector<HTMLInputElement>('[name="server_name"]')!, name);
    type(host.querySelector<HTMLInputElement>('[name="server_tag"]')!, tag);
    await act(async () => {
      host.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
  };
  return { host, render, submit, onCreated };
}

describe("the create-server dialog", () => {
  it("opened again shows no error of the last attempt", async () => {
    const { host, render, submit } = mount();
    await submit("Клуб", "");
    expect(host.querySelector('[role="alert"]')?.textContent).toBe("Тег обязателен");
    render(false);
    render(true);
    expect(host.querySelector('[role="alert"]')).toBeNull();
  });

  it("announces the changed server list and opens the new server's general channel", async () => {
    createServer.mockResolvedValue({ server_id: "s9", general_channel_id: "c9" });
    const changed = vi.fn();
    window.addEventListener(pageEventNames.serversChanged, changed);
    const { submit, onCreated } = mount();
    await submit(" Клуб ", " KL ");
    window.removeEventListener(pageEventNames.serversChanged, changed);
    expect(createServer).toHaveBeenCalledWith({ name: "Клуб", tag: "KL" }, expect.objectContaining({ captchaMode: "invisible" }));
    expect(changed).toHaveBeenCalledTimes(1);
    expect(onCreated).toHaveBeenCalledWith("s9", "c9");
  });

  it("closing, still drawn while it fades, creates nothing more", async () => {
    createServer.mockResolvedValue({ server_id: "s9", general_channel_id: "c9" });
    const { render, submit } = mount();
    await submit("Клуб", "KL");
    render(false);
    await submit("Клуб", "KL");
    expect(createServer).toHaveBeenCalledTimes(1);
  });
});
