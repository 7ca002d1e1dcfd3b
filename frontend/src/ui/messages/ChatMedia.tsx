// Images and download links of chat media: their addresses carry the access
// token of the moment they load or are used, not of the moment they were drawn.
import { useEffect, useRef, useState, type ReactNode, type SyntheticEvent } from "react";

import { chatMedia } from "./media";
import { downloadUrl, mediaElementAttributes } from "./mediaUrl";

// Drawn only near the view (the list is windowed), so the address takes the
// access token of the moment it loads; a load that fails because the token
// changed since (a refresh, or none while one ran) goes again with the new
// one, waiting a little for it when there is none yet.
const MEDIA_RETRIES = 3;
const MEDIA_RETRY_MS = 1500;

export function MediaImage({ url, alt, onLoad }: { url: string; alt: string; onLoad?: () => void }) {
  const [src, setSrc] = useState(() => chatMedia(url));
  const shown = useRef(src);
  shown.current = src;
  const tries = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    tries.current = 0;
    setSrc(chatMedia(url));
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, [url]);
  // The same address would fail the same way: wait a little for the token to change.
  const onError = () => {
    const now = chatMedia(url);
    if (now !== shown.current) setSrc(now);
    else if (tries.current++ < MEDIA_RETRIES) timer.current = setTimeout(onError, MEDIA_RETRY_MS);
  };
  return <img {...mediaElementAttributes(src)} alt={alt} onLoad={onLoad} onError={onError} />;
}

// A download link whose address takes the access token of the moment it is used.
export function DownloadLink({ url, className, children }: { url: string; className?: string; children: ReactNode }) {
  const fresh = (e: SyntheticEvent<HTMLAnchorElement>) => {
    e.currentTarget.href = downloadUrl(chatMedia(url));
  };
  return (
    <a className={className} href={downloadUrl(chatMedia(url))} referrerPolicy="no-referrer" rel="noreferrer" onPointerDown={fresh} onClick={fresh} onKeyDown={fresh} onContextMenu={fresh}>
      {children}
    </a>
  );
}
