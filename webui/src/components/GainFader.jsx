import { memo, useEffect, useRef, useState } from 'react';
import Box from '@mui/material/Box';
import InputBase from '@mui/material/InputBase';
import Slider from '@mui/material/Slider';
import Typography from '@mui/material/Typography';
import { getSliderRelay } from '../bridge/relays.js';
import { METER_HEIGHT } from '../utils/meterScale';
import {
  DEAD_ZONE,
  FADER_FLOOR_DB,
  FADER_MARKS,
  dbToPosition,
  dbToRelay,
  formatGain,
  gainWheelStep,
  parseGainEntry,
  positionToDb,
  relayToDb,
} from '../utils/faderTaper';
import { useWheelSteps } from '../hooks/useWheelSteps.js';

const trackGradient = 'linear-gradient(to bottom, #9cf7ff 0%, #4fc3f7 50%, #007ca6 100%)';
const thumbGradient = 'linear-gradient(to bottom, #edf9fe 0%, #b8e7fb 40%, #72cff8 60%, #3f9cc5 100%)';
const greyTrack = 'linear-gradient(to bottom, #c4c4c4 0%, #9e9e9e 50%, #7e7e7e 100%)';
const greyThumb = 'linear-gradient(to bottom, #f5f5f5 0%, #d8d8d8 40%, #b1b1b1 60%, #7e7e7e 100%)';

const faderSx = (active) => ({
  height: METER_HEIGHT,
  width: 8,
  p: 0,
  color: active ? undefined : 'grey.500',
  '& .MuiSlider-rail': {
    width: 8,
    borderRadius: '2px',
    bgcolor: '#1a1a1a',
    border: '1px solid #404040',
    opacity: 1,
    boxSizing: 'border-box',
  },
  '& .MuiSlider-track': {
    width: 8,
    borderRadius: '2px',
    border: 'none',
    background: active ? trackGradient : greyTrack,
  },
  '& .MuiSlider-thumb': {
    width: 20,
    height: 28,
    borderRadius: '4px',
    background: active ? thumbGradient : greyThumb,
    border: '1px solid rgba(0,0,0,0.35)',
    boxShadow: '0 2px 4px rgba(0,0,0,0.45), inset 0 1px 0 rgba(255,255,255,0.7), inset 0 -2px 3px rgba(0,0,0,0.25)',
    '&:hover, &.Mui-focusVisible, &.Mui-active': {
      boxShadow: '0 2px 4px rgba(0,0,0,0.45), inset 0 1px 0 rgba(255,255,255,0.7), inset 0 -2px 3px rgba(0,0,0,0.25)',
    },
    // highlight
    '&::before': {
      content: '""',
      position: 'absolute',
      left: 2,
      right: 2,
      width: 'auto', // the slider's own rule makes it 100 % wide, past `right`
      top: 4,
      height: 9,
      borderRadius: '3px',
      boxShadow: 'none',
      background: 'linear-gradient(to bottom, rgba(255,255,255,0.85), rgba(255,255,255,0.35) 60%, rgba(255,255,255,0))',
    },
    // grip lines
    '&::after': {
      content: '""',
      position: 'absolute',
      left: '20%',
      right: '20%',
      top: '34%',
      height: '36%',
      width: 'auto',
      transform: 'none',
      borderRadius: '2px',
      background:
        'repeating-linear-gradient(to bottom, rgba(0,0,0,0.35) 0px, rgba(0,0,0,0.35) 1px, rgba(255,255,255,0.38) 1px, rgba(255,255,255,0.38) 2px, transparent 2px, transparent 6px)',
      boxShadow: 'inset 0 0 0 1px rgba(0,0,0,0.08)',
    },
  },
});

function GainFader({
  parameterId,
  onDragStart,
  onDragEnd,
  label,
  color = 'primary',
  active = false,
  defaultValue = FADER_FLOOR_DB,
  showLabel = false,
}) {
  const relay = getSliderRelay(parameterId);
  const [value, setValue] = useState(() => (relay ? relayToDb(relay.getNormalisedValue()) : FADER_FLOOR_DB));
  const [text, setText] = useState(() => formatGain(value));
  const [dragging, setDragging] = useState(false);
  const draggingRef = useRef(false);
  const valueRef = useRef(value);
  valueRef.current = value;
  const sliderRef = useRef(null);

  const show = (db) => {
    setValue(db);
    setText(formatGain(db));
  };
  const send = (db) => {
    show(db);
    relay?.setNormalisedValue(dbToRelay(db));
  };

  useEffect(() => {
    if (!relay) return undefined;
    const handle = relay.valueChangedEvent.addListener(() => {
      if (!draggingRef.current) show(relayToDb(relay.getNormalisedValue()));
    });
    return () => relay.valueChangedEvent.removeListener(handle);
  }, [relay]);

  useWheelSteps(sliderRef, valueRef, gainWheelStep, send);

  const setDrag = (v) => {
    draggingRef.current = v;
    setDragging(v);
  };

  const onMouseDown = (e) => {
    // Only the primary button drags (the slider ignores the others, so their gesture would never end).
    if (e.button !== 0) return;
    if (e.ctrlKey || e.metaKey) {
      e.preventDefault();
      send(defaultValue);
      return;
    }
    if (!draggingRef.current) {
      setDrag(true);
      relay?.sliderDragStarted();
      onDragStart?.();
    }
  };
  const onChange = (_e, position) => {
    const db = position <= DEAD_ZONE ? FADER_FLOOR_DB : positionToDb(position);
    send(db);
  };
  const onCommitted = () => {
    if (draggingRef.current) {
      setDrag(false);
      relay?.sliderDragEnded();
    }
    onDragEnd?.();
  };

  const commitText = () => send(parseGainEntry(text));

  return (
    <Box sx={{ width: 60, display: 'flex', flexDirection: 'column', alignItems: 'center' }} data-testid={`fader-${parameterId}`}>
      {showLabel && (
        <Typography sx={{ fontSize: 10 }} color="text.secondary">
          {label}
        </Typography>
      )}
      <Box sx={{ position: 'relative', width: 60, height: METER_HEIGHT, display: 'flex', justifyContent: 'center' }}>
        <Slider
          ref={sliderRef}
          orientation="vertical"
          aria-label={label ?? parameterId}
          min={0}
          max={100}
          step={0.1}
          value={dbToPosition(value)}
          color={active ? color : undefined}
          onMouseDown={onMouseDown}
          onChange={onChange}
          onChangeCommitted={onCommitted}
          sx={faderSx(active)}
          data-dragging={dragging ? 'true' : 'false'}
        />
        <Box sx={{ position: 'absolute', left: 'calc(50% + 16px)', width: 24, top: 0, bottom: 0, pointerEvents: 'none' }}>
          {FADER_MARKS.map((m) => (
            <Typography
              key={m.label}
              component="span"
              color="text.secondary"
              sx={{
                position: 'absolute',
                left: 0,
                width: 24,
                textAlign: 'center',
                fontSize: 9,
                lineHeight: 1,
                bottom: `${dbToPosition(m.db)}%`,
                transform: 'translateY(50%)',
              }}
            >
              {m.label}
            </Typography>
          ))}
        </Box>
      </Box>
      <InputBase
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            e.currentTarget.blur();
          }
        }}
        onBlur={commitText}
        inputProps={{ className: 'block-host-shortcuts', 'aria-label': `${label ?? parameterId} gain` }}
        sx={{
          mt: '14px',
          width: 45,
          bgcolor: '#252525',
          border: '1px solid #404040',
          borderRadius: '2px',
          '&.Mui-focused': { borderColor: '#4fc3f7' },
          '& input': { fontSize: 10, textAlign: 'center', p: '2px 4px' },
        }}
      />
    </Box>
  );
}

export default memo(GainFader);
