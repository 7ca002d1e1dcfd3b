// Renders the signed-out pages with the auth context and a router, against a
// fetch handler, for the page tests.
import { StrictMode, act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { vi } from "vitest";

import { AuthProvider } from "./AuthProvider";
import { LoginPage } from "./LoginPage";
import { RegisterPage } from "./RegisterPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export type Call = { path: string; body: any; headers: Headers };
export type Handler = (call: Call) => Response | Promise<Response>;

export const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

export const serviceError = (status: number, code: string, message: string, extra: Record<string, unknown> = {}) =>
  json(status, { error: { code, message, ...extra } });

const API = "https://api.test";

function Where() {
  const location = useLocation();
  return <output data-testid="location">{location.pathname}</output>;
}

export type Mounted = {
  container: HTMLElement;
  calls: Call[];
  location: () => string;
  unmount: () => void;
};

export async function mountPage(path: string, handler: Handler): Promise<Mounted> {
  const calls: Call[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
      const url = String(input);
      const call = {
        path: url.startsWith(API) ? url.slice(API.length) : url,
        body: init.body ? JSON.parse(String(init.body)) : undefined,
        headers: new Headers(init.headers),
      };
      calls.push(call);
      return handler(call);
    }),
  );
  window.__VL_DESKTOP_RUNTIME__ = { network: { apiBaseUrl: API, publicOrigin: "https://site.test/" } } as never;
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root: Root = createRoot(container);
  await act(async () =>
    root.render(
      // As the page runs: effects run twice in development builds.
      <StrictMode>
      <AuthProvider>
        <MemoryRouter initialEntries={[path]}>
          <Routes>
            <Route path="/login" element={<LoginPage />} />
            <Route path="/register" element={<RegisterPage />} />
            <Route path="*" element={null} />
          </Routes>
          <Where />
        </MemoryRouter>
      </AuthProvider>
      </StrictMode>,
    ),
  );
  return {
    container,
    calls,
    location: () => container.querySelector('[data-testid="location"]')?.textContent ?? "",
    unmount: () => {
      act(() => root.unmount());
      container.remove();
    },
  };
}

// Types into a controlled input the way a user does.
export function type(input: Element | null, value: string) {
  if (!input) throw new Error("no such field");
  const el = input as HTMLInputElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

export function check(input: Element | null) {
  if (!input) throw new Error("no such checkbox");
  act(() => (input as HTMLInputElement).click());
}

export async function click(el: Element | null) {
  if (!el) throw new Error("no such button");
  await act(async () => {
    (el as HTMLElement).click();
  });
}

// Lets pending requests and their state updates finish.
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

// Settles until check holds, for what the page shows once code it loads on
// first use has arrived.
export async function until(check: () => unknown, what: string, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`${what} did not appear`);
    await settle(1);
  }
}
