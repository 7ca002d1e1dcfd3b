import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("./media", () => ({ chatMedia: (url: string) => url }));

import { bodyRoot, unmountBodyRoots } from "./testBodyRoot";
import { ImageViewer } from "./ImageViewer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(unmountBodyRoots);

const images = ["a", "b"].map((id) => ({ id, kind: "image", url: `/media/chat/${id}.webp`, file_name: `${id}.webp` }));

describe("image viewer", () => {
  it.each([
    ["the backdrop", ".vl-image-viewer", true],
    ["the file name above the image", ".vl-image-viewer header span", true],
    ["the image", ".vl-image-viewer img", false],
    ["the next button", '[aria-label="Следующее изображение"]', false],
    ["the download link", ".vl-image-viewer header a", false],
  ])("a click on %s closes it: %s", (_label, selector, closes) => {
    const onClose = vi.fn();
    const { root } = bodyRoot();
    act(() => root.render(<ImageViewer images={images} index={0} onClose={onClose} />));
    const target = document.body.querySelector<HTMLElement>(selector)!;
    target.addEventListener("click", (e) => e.preventDefault());
    act(() => target.click());
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
  });
});
