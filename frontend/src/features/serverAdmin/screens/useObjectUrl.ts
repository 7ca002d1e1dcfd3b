// One object URL for a picture shown before it is stored: replacing or
// clearing it, and leaving the screen, release the one shown before.
import { useCallback, useEffect, useRef, useState } from "react";

export function useObjectUrl(): [string, (blob: Blob | null) => void] {
  const [url, setUrl] = useState("");
  const held = useRef("");
  const show = useCallback((blob: Blob | null) => {
    if (held.current) URL.revokeObjectURL(held.current);
    held.current = blob ? URL.createObjectURL(blob) : "";
    setUrl(held.current);
  }, []);
  useEffect(
    () => () => {
      if (held.current) URL.revokeObjectURL(held.current);
      held.current = "";
    },
    [],
  );
  return [url, show];
}
