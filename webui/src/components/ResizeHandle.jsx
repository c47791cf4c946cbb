import { useRef } from 'react';
import Box from '@mui/material/Box';
import { juceBridge } from '../bridge/JuceBridgeManager.js';

export const MIN_WIDTH = 392;
export const MIN_HEIGHT = 610;

// One pending frame for the whole page: moves while it waits are not sent.
let pendingFrame = null;

const DOTS = [
  [0, 0],
  [-4, 4],
  [-8, 8],
  [-1, 7],
];

export default function ResizeHandle() {
  const start = useRef(null);

  const onPointerDown = (e) => {
    start.current = { x: e.clientX, y: e.clientY, width: window.innerWidth, height: window.innerHeight };
    e.currentTarget.setPointerCapture?.(e.pointerId);
    e.preventDefault();
  };
  const sizeAt = (s, e) => [
    Math.max(MIN_WIDTH, s.width + (e.clientX - s.x)),
    Math.max(MIN_HEIGHT, s.height + (e.clientY - s.y)),
  ];
  const onPointerMove = (e) => {
    const s = start.current;
    if (!s) return;
    const [width, height] = sizeAt(s, e);
    if (pendingFrame !== null) return;
    pendingFrame = requestAnimationFrame(() => {
      pendingFrame = null;
      juceBridge.callNative('window_action', 'resizeTo', width, height);
    });
  };
  // The release sends where the pointer ended: moves dropped while a frame was pending are
  // not lost at the end of a quick drag.
  const onPointerUp = (e) => {
    const s = start.current;
    start.current = null;
    e.currentTarget.releasePointerCapture?.(e.pointerId);
    if (!s || e.type === 'pointercancel') return;
    if (pendingFrame !== null) {
      cancelAnimationFrame(pendingFrame);
      pendingFrame = null;
    }
    const [width, height] = sizeAt(s, e);
    juceBridge.callNative('window_action', 'resizeTo', width, height);
  };

  return (
    <Box
      id="resizeHandle"
      title="Resize"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      sx={{
        position: 'fixed',
        right: 0,
        bottom: 0,
        width: 24,
        height: 24,
        zIndex: 2147483647,
        background: 'transparent',
        cursor: 'nwse-resize',
        touchAction: 'none',
      }}
    >
      {DOTS.map(([dx, dy]) => (
        <Box
          key={`${dx},${dy}`}
          sx={{
            position: 'absolute',
            width: 2,
            height: 2,
            borderRadius: '1px',
            bgcolor: 'primary.main',
            right: 4 - dx,
            top: 8 + dy,
          }}
        />
      ))}
    </Box>
  );
}
