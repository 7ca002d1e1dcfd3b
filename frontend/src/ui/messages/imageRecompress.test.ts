import { describe, expect, it, vi } from "vitest";
import { prepareImageForUpload, scaledSize, type DecodedImage, type ImageCodec } from "./imageRecompress";

const MB = 1048576;

// Sizes are set directly so the tests need not allocate megabytes.
function sized<T extends Blob>(blob: T, size: number): T {
  return Object.defineProperty(blob, "size", { value: size });
}

// A codec whose output size per (type, quality) is given by the test.
function codec(image: DecodedImage, sizes: (type: string, quality: number) => number): ImageCodec & { encode: ReturnType<typeof vi.fn> } {
  return {
    decode: vi.fn(async () => image),
    encode: vi.fn(async (_img, width: number, height: number, type: string, quality: number) => {
      return Object.assign(sized(new Blob([], { type }), sizes(type, quality)), { width, height });
    }),
  };
}

const png = (size: number, name = "photo.png") => sized(new File([], name, { type: "image/png" }), size);

describe("image recompression", () => {
  it.each([
    [4000, 3000, 1600, 1200],
    [1200, 4800, 400, 1600],
    [800, 600, 800, 600],
  ])("%i × %i is drawn at %i × %i", (w, h, ew, eh) => {
    expect(scaledSize(w, h)).toEqual({ width: ew, height: eh });
  });

  it("turns a 4000 × 3000 PNG of 9 MB into a 1600 × 1200 WebP", async () => {
    const c = codec({ width: 4000, height: 3000 }, () => 900_000);
    const result = await prepareImageForUpload(png(9 * MB), c);
    expect(result.ok && result.file.name).toBe("photo.webp");
    expect(result.ok && result.file.type).toBe("image/webp");
    expect(c.encode).toHaveBeenCalledTimes(1);
    expect(c.encode.mock.calls[0].slice(1)).toEqual([1600, 1200, "image/webp", 0.86]);
  });

  it("steps down the quality until 2 MB, then falls back to a smaller JPEG", async () => {
    const stops = codec({ width: 3000, height: 3000 }, (_t, q) => (q === 0.68 ? 2 * MB : 3 * MB));
    await prepareImageForUpload(png(9 * MB), stops);
    expect(stops.encode.mock.calls.map((call) => call[4])).toEqual([0.86, 0.78, 0.68]);

    const jpeg = codec({ width: 3000, height: 3000 }, (t) => (t === "image/jpeg" ? 2.5 * MB : 3 * MB));
    const result = await prepareImageForUpload(png(9 * MB, "scan.final.png"), jpeg);
    expect(jpeg.encode.mock.calls.map((call) => [call[3], call[4]])).toEqual([
      ["image/webp", 0.86],
      ["image/webp", 0.78],
      ["image/webp", 0.68],
      ["image/webp", 0.6],
      ["image/jpeg", 0.78],
    ]);
    expect(result.ok && result.file.name).toBe("scan.final.jpg");
  });

  it("sends the chosen file when the result is not smaller, and GIFs and other files untouched", async () => {
    const small = sized(new File([], "tiny.jpg", { type: "image/jpeg" }), 1000);
    const bigger = codec({ width: 10, height: 10 }, () => 1000);
    expect(await prepareImageForUpload(small, bigger)).toEqual({ ok: true, file: small });
    for (const f of [new File(["x"], "a.gif", { type: "image/gif" }), new File(["x"], "a.txt", { type: "text/plain" })]) {
      const untouched = codec({ width: 1, height: 1 }, () => 1);
      expect(await prepareImageForUpload(f, untouched)).toEqual({ ok: true, file: f });
      expect(untouched.decode).not.toHaveBeenCalled();
    }
  });

  it("reports decode and encode failures with their texts", async () => {
    const broken = codec({ width: 1, height: 1 }, () => 1);
    broken.decode = vi.fn(async () => {
      throw new Error("bad");
    });
    expect(await prepareImageForUpload(png(100), broken)).toEqual({ ok: false, error: "Не удалось прочитать изображение" });
    const failing = codec({ width: 1, height: 1 }, () => 1);
    failing.encode.mockRejectedValueOnce(new Error("no"));
    expect(await prepareImageForUpload(png(100), failing)).toEqual({ ok: false, error: "Не удалось подготовить изображение" });
  });
});
