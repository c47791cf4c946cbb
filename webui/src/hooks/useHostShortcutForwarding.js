import { useEffect } from 'react';
import { juceBridge } from '../bridge/JuceBridgeManager.js';

export const EDITABLE_TARGET_SELECTOR = '.block-host-shortcuts';
export const SUPPRESSION_WINDOW_MS = 200;

const withinBlocked = (node) =>
  Boolean(node && typeof node.closest === 'function' && node.closest(EDITABLE_TARGET_SELECTOR));

export function keyPayload(e) {
  return {
    type: e.type,
    key: e.key,
    code: e.code,
    keyCode: typeof e.keyCode === 'number' && e.keyCode > 0 ? e.keyCode : e.which || 0,
    repeat: Boolean(e.repeat),
    altKey: Boolean(e.altKey),
    ctrlKey: Boolean(e.ctrlKey),
    shiftKey: Boolean(e.shiftKey),
    metaKey: Boolean(e.metaKey),
  };
}

// Hands every key event to the host, so its shortcuts keep working while the page has the focus.
export function useHostShortcutForwarding() {
  useEffect(() => {
    let ready = false;
    let mounted = true;
    juceBridge.whenReady(() => {
      if (mounted) ready = true;
    });
    const recent = new Map(); // key -> { time, timer }

    const handler = (e) => {
      if (!ready || withinBlocked(e.target) || e.isComposing) return;
      const key = `${e.type}:${e.code}`;
      const isRepeatDown = e.type === 'keydown' && e.repeat;
      if (!isRepeatDown) {
        const last = recent.get(key);
        if (last) {
          if (performance.now() - last.time < SUPPRESSION_WINDOW_MS) return;
          clearTimeout(last.timer);
          recent.delete(key);
        }
      }
      const active = document.activeElement;
      if (active && active !== document.body && !withinBlocked(active) && typeof active.blur === 'function')
        active.blur();
      const payload = keyPayload(e);
      if (!e.repeat) {
        const entry = { time: performance.now(), timer: null };
        entry.timer = setTimeout(() => {
          if (recent.get(key) === entry) recent.delete(key);
        }, SUPPRESSION_WINDOW_MS);
        recent.set(key, entry);
      }
      juceBridge.callNative('system_action', 'forward_key_event', payload).catch?.(() => {});
      e.preventDefault();
      e.stopImmediatePropagation();
    };

    window.addEventListener('keydown', handler, true);
    window.addEventListener('keyup', handler, true);
    return () => {
      mounted = false;
      window.removeEventListener('keydown', handler, true);
      window.removeEventListener('keyup', handler, true);
      for (const { timer } of recent.values()) clearTimeout(timer);
      recent.clear();
    };
  }, []);
}
