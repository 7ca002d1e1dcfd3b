// A mark that lights up for a while each time a count grows. A count that
// falls or holds leaves a running mark to go out on time.
import { useEffect, useRef, useState } from "react";

export function useGrowthHighlight(count: number, ms: number): boolean {
  const [on, setOn] = useState(false);
  const last = useRef(count);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    const grew = count > last.current;
    last.current = count;
    if (!grew) return;
    setOn(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setOn(false);
    }, ms);
  }, [count, ms]);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  return on;
}
