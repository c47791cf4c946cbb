import { useEffect, useRef } from 'react';

// Mouse-wheel steps on a slider element. React's own wheel listener is passive, so the page
// would scroll; this one is not. `step(current, deltaY, fine)` gives the next value or null.
export function useWheelSteps(elementRef, valueRef, step, send) {
  const sendRef = useRef(send);
  sendRef.current = send;
  const stepRef = useRef(step);
  stepRef.current = step;

  useEffect(() => {
    const el = elementRef.current;
    if (!el) return undefined;
    const onWheel = (e) => {
      e.preventDefault();
      const next = stepRef.current(valueRef.current, e.deltaY, e.shiftKey);
      if (next !== null) sendRef.current(next);
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [elementRef, valueRef]);
}
