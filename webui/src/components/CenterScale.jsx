import { memo, useEffect, useRef } from 'react';
import {
  METER_HEIGHT,
  SCALE_BOTTOM_PAD,
  SCALE_TOP_PAD,
  SCALE_WIDTH,
  TICK_LEVELS,
  crisp,
  dbToUnit,
  setupHiDPICanvas,
} from '../utils/meterScale';
import { useDevicePixelRatio } from '../hooks/useDevicePixelRatio';

const SCALE_HEIGHT = SCALE_TOP_PAD + METER_HEIGHT + SCALE_BOTTOM_PAD;

export function drawCenterScale(canvas, width = SCALE_WIDTH) {
  const { ctx, ratio } = setupHiDPICanvas(canvas, width, SCALE_HEIGHT);
  if (!ctx) return;
  ctx.clearRect(0, 0, width, SCALE_HEIGHT);
  ctx.font = '10px sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  const mid = width / 2;
  for (const db of TICK_LEVELS) {
    const y = SCALE_TOP_PAD + METER_HEIGHT - dbToUnit(db) * METER_HEIGHT;
    const label = db === 0 ? '0' : String(Math.abs(db));
    ctx.fillStyle = '#e0e0e0';
    ctx.fillText(label, mid, Math.round(y));
    const gap = Math.max(20, Math.ceil(ctx.measureText(label).width) + 10);
    const ly = crisp(y, ratio);
    ctx.strokeStyle = '#bdbdbd';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(0, ly);
    ctx.lineTo(mid - gap / 2, ly);
    ctx.moveTo(mid + gap / 2, ly);
    ctx.lineTo(width, ly);
    ctx.stroke();
  }
}

function CenterScale({ width = SCALE_WIDTH }) {
  const ref = useRef(null);
  const pixelRatio = useDevicePixelRatio();
  useEffect(() => {
    if (ref.current) drawCenterScale(ref.current, width);
  }, [width, pixelRatio]);
  return (
    <canvas
      ref={ref}
      data-testid="center-scale"
      style={{ width, height: SCALE_HEIGHT, borderRadius: 2, background: 'transparent', display: 'block' }}
    />
  );
}

export default memo(CenterScale);
