// Preparing a server logo: a square 512 × 512 cut from the middle of the
// picture, PNG when it fits in 2 MiB, else the first WebP quality that fits.

export const LOGO_SIDE = 512;
export const LOGO_INPUT_LIMIT_MB = 10;
export const LOGO_OUTPUT_LIMIT_MB = 2;
const MIB = 1024 * 1024;
const WEBP_QUALITIES = [0.88, 0.8, 0.72] as const;
const ACCEPTED = new Set(["image/png", "image/jpeg", "image/jpg", "image/webp"]);

export const mib = (bytes: number) => (bytes / MIB).toFixed(2);

// The drawing surface and encoder; the page's comes from a canvas.
export interface LogoSurface {
  // Draws the centred square of the picture into side × side; false without a surface.
  draw(image: { width: number; height: number; source: unknown }, side: number): boolean;
  encode(type: "image/png" | "image/webp", quality?: number): Promise<Blob | null>;
}

export type LogoResult = { ok: true; file: File } | { ok: false; error: string };

export function centredSquare(width: number, height: number) {
  const side = Math.min(width, height);
  return { sx: (width - side) / 2, sy: (height - side) / 2, side };
}

export function logoFileName(inputName: string, ext: "png" | "webp"): string {
  const base = inputName.replace(/\.[^.]*$/, "");
  return `${base}_512.${ext}`;
}

export async function prepareLogo(
  file: { name: string; type: string; size: number },
  decode: () => Promise<{ width: number; height: number; source: unknown }>,
  surface: LogoSurface,
): Promise<LogoResult> {
  if (!ACCEPTED.has(file.type.toLowerCase())) return { ok: false, error: "Поддерживаются изображения PNG/JPG/WEBP" };
  if (file.size > LOGO_INPUT_LIMIT_MB * MIB) {
    return { ok: false, error: `Файл слишком большой: ${mib(file.size)}MB. Максимум ${LOGO_INPUT_LIMIT_MB}MB.` };
  }
  let image;
  try {
    image = await decode();
  } catch {
    return { ok: false, error: "Не удалось прочитать изображение" };
  }
  if (!surface.draw(image, LOGO_SIDE)) return { ok: false, error: "Canvas недоступен" };
  const limit = LOGO_OUTPUT_LIMIT_MB * MIB;
  let chosen: { blob: Blob; ext: "png" | "webp" } | null = null;
  const png = await surface.encode("image/png");
  if (png && png.size <= limit) chosen = { blob: png, ext: "png" };
  else {
    let smallest: { blob: Blob; ext: "png" | "webp" } | null = png ? { blob: png, ext: "png" } : null;
    for (const quality of WEBP_QUALITIES) {
      const webp = await surface.encode("image/webp", quality);
      if (!webp) continue;
      if (webp.size <= limit) {
        chosen = { blob: webp, ext: "webp" };
        break;
      }
      if (!smallest || webp.size < smallest.blob.size) smallest = { blob: webp, ext: "webp" };
    }
    if (!chosen) {
      if (!smallest) return { ok: false, error: "Не удалось подготовить изображение" };
      return { ok: false, error: `Слишком тяжёлый логотип: ${mib(smallest.blob.size)}MB. Максимум ${LOGO_OUTPUT_LIMIT_MB}MB.` };
    }
  }
  const type = chosen.ext === "png" ? "image/png" : "image/webp";
  return { ok: true, file: new File([chosen.blob], logoFileName(file.name, chosen.ext), { type }) };
}

// The page's surface: one canvas with high-quality smoothing.
export function canvasSurface(): LogoSurface {
  const canvas = document.createElement("canvas");
  return {
    draw(image, side) {
      const context = canvas.getContext("2d");
      if (!context) return false;
      canvas.width = side;
      canvas.height = side;
      context.imageSmoothingEnabled = true;
      context.imageSmoothingQuality = "high";
      const { sx, sy, side: cut } = centredSquare(image.width, image.height);
      context.drawImage(image.source as CanvasImageSource, sx, sy, cut, cut, 0, 0, side, side);
      return true;
    },
    encode: (type, quality) => new Promise((resolve) => canvas.toBlob((blob) => resolve(blob), type, quality)),
  };
}

export async function decodeImage(file: Blob): Promise<{ width: number; height: number; source: unknown }> {
  const bitmap = await createImageBitmap(file);
  return { width: bitmap.width, height: bitmap.height, source: bitmap };
}
