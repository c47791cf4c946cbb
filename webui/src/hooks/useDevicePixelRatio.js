import { useEffect, useState } from 'react';

const currentRatio = () => (typeof window !== 'undefined' && window.devicePixelRatio) || 1;

// The screen's device pixels per CSS pixel, updated when it changes (the window moved to another
// screen, the host or the desktop changed its scale): canvases drawn for it are drawn again.
export function useDevicePixelRatio() {
  const [ratio, setRatio] = useState(currentRatio);
  useEffect(() => {
    if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return undefined;
    let query = null;
    const watch = () => {
      const now = currentRatio();
      setRatio(now);
      query?.removeEventListener('change', watch);
      query = window.matchMedia(`(resolution: ${now}dppx)`);
      query.addEventListener('change', watch);
    };
    watch();
    return () => query?.removeEventListener('change', watch);
  }, []);
  return ratio;
}
