import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";

import type { Category } from "../../../service/community/serverRecords";
import { category } from "../../../service/community/testFixtures";
import { useCollapsedCategories } from "./useCollapsedCategories";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let seen: ReturnType<typeof useCollapsedCategories> | null = null;
function Probe({ serverId, categories }: { serverId: string; categories: Category[] | null }) {
  seen = useCollapsedCategories(serverId, categories);
  return null;
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  localStorage.clear();
});

const stored = (serverId: string) => JSON.parse(localStorage.getItem(`vl:catCollapsed:${serverId}`) ?? "null");

describe("collapsed categories", () => {
  it("are stored per server at every change, and a category deleted elsewhere loses its flag", () => {
    const both = [category("a", 0), category("b", 1)];
    localStorage.setItem("vl:catCollapsed:s2", JSON.stringify({ x: true }));
    root = createRoot(document.createElement("div"));
    const draw = (serverId: string, categories: Category[] | null) => act(() => root!.render(<Probe serverId={serverId} categories={categories} />));
    draw("s1", both);
    act(() => seen!.change("a", "toggle", both));
    act(() => seen!.change("b", "toggle", both));
    expect(stored("s1")).toEqual({ a: true, b: true });
    // Another admin deleted "b": the next structure lacks it.
    draw("s1", [both[0]]);
    expect(seen!.collapsed).toEqual({ a: true });
    expect(stored("s1")).toEqual({ a: true });
    // Another server, before its structure arrives, shows its own flags untouched.
    draw("s2", null);
    expect(seen!.collapsed).toEqual({ x: true });
    expect(stored("s2")).toEqual({ x: true });
  });
});
