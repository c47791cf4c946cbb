import { memo, useEffect, useRef } from 'react';
import Box from '@mui/material/Box';
import Typography from '@mui/material/Typography';
import { METER_HEIGHT, MIN_DB, TICK_LEVELS, crisp, dbToY, setupHiDPICanvas } from '../utils/meterScale';
import { useDevicePixelRatio } from '../hooks/useDevicePixelRatio';

export function drawMeterBar(canvas, level, width) {
  const { ctx, ratio } = setupHiDPICanvas(canvas, width, METER_HEIGHT);
  if (!ctx) return;
  const h = METER_HEIGHT;
  ctx.fillStyle = '#333';
  ctx.fillRect(0, 0, width, h);
  const gradient = ctx.createLinearGradient(0, h, 0, 0);
  gradient.addColorStop(0, '#4fc3f7');
  gradient.addColorStop(0.6, '#4fc3f7');
  gradient.addColorStop(0.8, '#ffeb3b');
  gradient.addColorStop(1, '#ff5252');
  const db = Number.isFinite(level) ? Math.min(0, Math.max(MIN_DB, level)) : MIN_DB;
  const top = dbToY(db, h);
  ctx.fillStyle = gradient;
  ctx.fillRect(0, top, width, h - top);
  ctx.strokeStyle = '#666';
  ctx.lineWidth = 0.5;
  ctx.beginPath();
  for (const tick of TICK_LEVELS) {
    const y = crisp(dbToY(tick, h), ratio);
    ctx.moveTo(0, y);
    ctx.lineTo(width / 4, y);
  }
  ctx.stroke();
}

// A bar that draws itself from its source at every reading (`pick` takes its level from the
// reading): no render of the panel per meter event, and no drawing while its level stays.
function MeterBar({ source, pick, label, width }) {
  const ref = useRef(null);
  const pixelRatio = useDevicePixelRatio();
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas) return undefined;
    let drawn;
    const draw = (reading) => {
      const level = pick(reading);
      if (Object.is(level, drawn)) return;
      drawn = level;
      canvas.dataset.level = Number.isFinite(level) ? String(level) : '';
      drawMeterBar(canvas, level, width);
    };
    draw(source.get());
    return source.subscribe(draw);
  }, [source, pick, width, pixelRatio]);
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', alignItems: 'center', width }}>
      <canvas
        ref={ref}
        data-testid="meter-bar"
        style={{ width, height: METER_HEIGHT, borderRadius: 2, border: '1px solid #333', boxSizing: 'content-box', display: 'block' }}
      />
      <Typography sx={{ mt: 0.5, fontSize: 9, fontWeight: 500, lineHeight: 1 }} color="text.secondary">
        {label}
      </Typography>
    </Box>
  );
}

export default memo(MeterBar);
