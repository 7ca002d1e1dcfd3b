// The host methods as the desktop program binds them (hostMethods.json, which
// the program's own test checks against its method table and records): the
// page's bridge wraps each under the listed name and reaches the host by the
// host's name, the browser fallback serves each, and the fallback's records
// carry the host's keys in the host's order.
import { afterEach, describe, expect, it } from "vitest";

import { browserFallbackHost, resetBrowserFallbackState } from "./browserFallbackHost";
import { desktopBridge, resetDesktopBridge } from "./desktopBridge";
import { resetHostLookup } from "./hostLookup";
import contract from "./hostMethods.json";

type Method = { name: string; wrapper: string | null; args: string[] | null; result: string | null };
const methods = contract.methods as Method[];
const records = contract.records as Record<string, string[]>;
const fallbackOnly = contract.fallbackOnly as Record<string, string[]>;
const pageMethods = methods.filter((m) => m.wrapper);

type AnyWindow = Record<string, unknown>;
const w = window as unknown as AnyWindow;

// A sample argument of a listed type.
const sample = (type: string): unknown =>
  type === "string" ? "x" : type === "boolean" ? true : type === "number" ? 1 : Object.fromEntries((records[type] ?? []).map((k) => [k, undefined]));

afterEach(() => {
  delete w.vlhost;
  resetHostLookup();
  resetDesktopBridge();
  resetBrowserFallbackState();
});

describe("host-method contract", () => {
  it("every wrapper of the bridge calls the host method of its name, and the bridge has no others", async () => {
    const called: string[] = [];
    const host = new Proxy(
      {},
      {
        // Not a promise itself: "then" stays unset.
        get: (_target, name) =>
          typeof name === "string" && name !== "then"
            ? async () => {
                called.push(name);
                return name === "Bootstrap" ? { platform: "windows" } : null;
              }
            : undefined,
      },
    );
    w.vlhost = { app: { App: host } };
    const bridge = desktopBridge as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
    for (const method of pageMethods) {
      called.length = 0;
      await bridge[method.wrapper!](...(method.args ?? []).map(sample));
      expect(called, method.wrapper!).toEqual([method.name]);
    }
    const own = Object.keys(desktopBridge).filter((k) => typeof bridge[k] === "function" && k !== "setWindowTheme");
    expect(own.sort()).toEqual(pageMethods.map((m) => m.wrapper!).sort());
  });

  it("the browser fallback serves every page method and answers with the host's record keys", async () => {
    const fallback = browserFallbackHost as Record<string, (...args: unknown[]) => Promise<unknown>>;
    for (const method of pageMethods) {
      expect(typeof fallback[method.name], method.name).toBe("function");
      const type = method.result?.replace("[]", "");
      if (!type) continue;
      let answer: unknown;
      try {
        answer = await fallback[method.name](...(method.args ?? []).map(sample));
      } catch {
        continue; // the fallback refuses it (native HTTP)
      }
      const items = Array.isArray(answer) ? answer : [answer];
      for (const item of items) {
        const extra = fallbackOnly[type] ?? [];
        const keys = Object.keys(item as object).filter((k) => !extra.includes(k));
        expect(keys, `${method.name} ${type}`).toEqual(records[type]);
      }
    }
  });
});
