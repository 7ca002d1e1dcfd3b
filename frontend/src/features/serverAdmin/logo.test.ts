import { describe, expect, it } from "vitest";

import { centredSquare, prepareLogo, type LogoSurface } from "./logo";

const MIB = 1024 * 1024;
const blob = (bytes: number) => new Blob([new Uint8Array(bytes)]);
const image = async () => ({ width: 4000, height: 3000, source: null });

// A surface whose encoder answers with blobs of the given sizes per format
// and quality, recording what was asked.
function surface(sizes: Record<string, number | null>, drawn = true) {
  const asked: string[] = [];
  const s: LogoSurface = {
    draw: () => drawn,
    encode: async (type, quality) => {
      const key = quality === undefined ? type : `${type}@${quality}`;
      asked.push(key);
      const size = sizes[key];
      return size === null || size === undefined ? null : blob(size);
    },
  };
  return { s, asked };
}

const photo = { name: "photo.jpg", type: "image/jpeg", size: 3 * MIB };

describe("logo preparation", () => {
  it("cuts the centred square", () => {
    expect(centredSquare(4000, 3000)).toEqual({ sx: 500, sy: 0, side: 3000 });
  });

  it("keeps a PNG that fits", async () => {
    const { s, asked } = surface({ "image/png": MIB });
    const result = await prepareLogo(photo, image, s);
    expect(result.ok && [result.file.name, result.file.type]).toEqual(["photo_512.png", "image/png"]);
    expect(asked).toEqual(["image/png"]);
  });

  it("turns a 3 MB photo into WebP when the PNG is over 2 MiB", async () => {
    const { s, asked } = surface({ "image/png": 3 * MIB, "image/webp@0.88": 2.5 * MIB, "image/webp@0.8": 1.5 * MIB });
    const result = await prepareLogo(photo, image, s);
    expect(result.ok && result.file.name).toBe("photo_512.webp");
    expect(asked).toEqual(["image/png", "image/webp@0.88", "image/webp@0.8"]);
  });

  it.each([
    ["a GIF", { ...photo, type: "image/gif" }, surface({}).s, "Поддерживаются изображения PNG/JPG/WEBP"],
    ["an 11 MiB file", { ...photo, size: 11 * MIB }, surface({}).s, "Файл слишком большой: 11.00MB. Максимум 10MB."],
    ["no drawing surface", photo, surface({}, false).s, "Canvas недоступен"],
    ["an encoder yielding nothing", photo, surface({ "image/png": null }).s, "Не удалось подготовить изображение"],
    [
      "nothing under 2 MiB (the smallest is reported)",
      photo,
      surface({ "image/png": 4 * MIB, "image/webp@0.88": 3 * MIB, "image/webp@0.8": 2.5 * MIB, "image/webp@0.72": 2.25 * MIB }).s,
      "Слишком тяжёлый логотип: 2.25MB. Максимум 2MB.",
    ],
  ])("refuses %s", async (_, file, s, error) => {
    expect(await prepareLogo(file, image, s)).toEqual({ ok: false, error });
  });

  it("reports an unreadable picture", async () => {
    const result = await prepareLogo(photo, () => Promise.reject(new Error("x")), surface({}).s);
    expect(result).toEqual({ ok: false, error: "Не удалось прочитать изображение" });
  });
});
