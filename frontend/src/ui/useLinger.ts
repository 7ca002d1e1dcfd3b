// A condition that stays true for a while after it ended.
import { useEffect, useState } from "react";

export function useLinger(active: boolean, ms: number): boolean {
  const [lingering, setLingering] = useState(false);
  const [was, setWas] = useState(active);
  // Going from true to false starts the while, during the same render.
  if (was !== active) {
    setWas(active);
    setLingering(!active);
  }
  useEffect(() => {
    if (!lingering) return;
    const t = setTimeout(() => setLingering(false), ms);
    return () => clearTimeout(t);
  }, [lingering, ms]);
  return active || lingering;
}
