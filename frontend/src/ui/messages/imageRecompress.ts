// Images are shrunk in the page before upload: at most 1600 px on the longer
// side and, where possible, at most 2 MB. The drawing itself sits behind
// `ImageCodec` so the size arithmetic can be exercised without a canvas.

export const MAX_IMAGE_SIDE = 1600;
export const TARGET_IMAGE_BYTES = 2097152;
export const WEBP_QUALITY = 0.86;
export const WEBP_RETRY_QUALITIES = [0.78, 0.68, 0.6] as const;
export const JPEG_FALLBACK_QUALITY = 0.78;

export const IMAGE_READ_FAILED_TEXT = "Не удалось прочитать изображение";
export const IMAGE_ENCODE_FAILED_TEXT = "Не удалось подготовить изображение";

export interface DecodedImage {
  width: number;
  height: number;
}

export interface ImageCodec<I extends DecodedImage = DecodedImage> {
  decode(file: Blob): Promise<I>;
  encode(image: I, width: number, height: number, type: "image/webp" | "image/jpeg", quality: number): Promise<Blob>;
  release?(image: I): void;
}

export type PreparedImage = { ok: true; file: File } | { ok: false; error: string };

export function scaledSize(width: number, height: number, maxSide = MAX_IMAGE_SIDE): { width: number; height: number } {
  const ratio = Math.min(1, maxSide / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * ratio)), height: Math.max(1, Math.round(height * ratio)) };
}

function baseName(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name || "image";
}

export async function prepareImageForUpload<I extends DecodedImage>(file: File, codec: ImageCodec<I>): Promise<PreparedImage> {
  if (!file.type.startsWith("image/") || file.type === "image/gif") return { ok: true, file };
  let image: I;
  try {
    image = await codec.decode(file);
  } catch {
    return { ok: false, error: IMAGE_READ_FAILED_TEXT };
  }
  try {
    const { width, height } = scaledSize(image.width, image.height);
    let best = await codec.encode(image, width, height, "image/webp", WEBP_QUALITY);
    let type: "webp" | "jpg" = "webp";
    for (const quality of WEBP_RETRY_QUALITIES) {
      if (best.size <= TARGET_IMAGE_BYTES) break;
      const next = await codec.encode(image, width, height, "image/webp", quality);
      if (next.size < best.size) best = next;
    }
    if (best.size > TARGET_IMAGE_BYTES) {
      const jpeg = await codec.encode(image, width, height, "image/jpeg", JPEG_FALLBACK_QUALITY);
      if (jpeg.size < best.size) {
        best = jpeg;
        type = "jpg";
      }
    }
    if (best.size >= file.size) return { ok: true, file };
    const mime = type === "webp" ? "image/webp" : "image/jpeg";
    return { ok: true, file: new File([best], `${baseName(file.name)}.${type}`, { type: mime }) };
  } catch {
    return { ok: false, error: IMAGE_ENCODE_FAILED_TEXT };
  } finally {
    codec.release?.(image);
  }
}

interface BitmapImage extends DecodedImage {
  bitmap: ImageBitmap;
}

// The browser's codec: decode through createImageBitmap, draw on a canvas with
// high-quality smoothing, encode with toBlob.
export const canvasImageCodec: ImageCodec<BitmapImage> = {
  async decode(file) {
    const bitmap = await createImageBitmap(file);
    return { bitmap, width: bitmap.width, height: bitmap.height };
  },
  encode(image, width, height, type, quality) {
    return new Promise((resolve, reject) => {
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext("2d");
      if (!context) {
        reject(new Error("no 2d context"));
        return;
      }
      context.imageSmoothingEnabled = true;
      context.imageSmoothingQuality = "high";
      context.drawImage(image.bitmap, 0, 0, width, height);
      canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("encode failed"))), type, quality);
    });
  },
  release(image) {
    image.bitmap.close();
  },
};
