// Full-window viewer of a chat's images, with wrap-around paging.
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";

import type { Attachment } from "../../service/messages/records";
import { DownloadLink, MediaImage } from "./ChatMedia";

// A click anywhere but on the image and the viewer's own controls closes it.
function closesViewer(target: EventTarget): boolean {
  return target instanceof Element && !target.closest("img, a, button");
}

export function ImageViewer(props: { images: Attachment[]; index: number; onClose: () => void }) {
  const { images, onClose } = props;
  const [index, setIndex] = useState(props.index);
  const n = images.length;
  const move = (step: number) => setIndex((i) => (i + step + n) % n);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
      else if (n > 1 && e.key === "ArrowLeft") setIndex((i) => (i - 1 + n) % n);
      else if (n > 1 && e.key === "ArrowRight") setIndex((i) => (i + 1) % n);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [n, onClose]);
  const image = images[index];
  if (!image) return null;
  return createPortal(
    <div className="vl-image-viewer" data-part="image-viewer" onClick={(e) => closesViewer(e.target) && onClose()}>
      <header>
        <span>{image.file_name}</span>
        <span>{`${index + 1} / ${n}`}</span>
        <DownloadLink url={image.url}>Скачать</DownloadLink>
      </header>
      {n > 1 ? (
        <button type="button" className="vl-viewer-prev" aria-label="Предыдущее изображение" onClick={() => move(-1)}>
          ‹
        </button>
      ) : null}
      <MediaImage key={image.url} url={image.url} alt={image.file_name} />
      {n > 1 ? (
        <button type="button" className="vl-viewer-next" aria-label="Следующее изображение" onClick={() => move(1)}>
          ›
        </button>
      ) : null}
    </div>,
    document.body,
  );
}
