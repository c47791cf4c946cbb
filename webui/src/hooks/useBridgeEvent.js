import { useEffect, useRef } from 'react';
import { juceBridge } from '../bridge/JuceBridgeManager.js';

// Listens for a native event while the component is mounted; the latest handler is always used.
export function useBridgeEvent(eventId, handler) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    const key = juceBridge.addEventListener(eventId, (payload) => ref.current(payload ?? {}));
    return () => juceBridge.removeEventListener(key);
  }, [eventId]);
}
