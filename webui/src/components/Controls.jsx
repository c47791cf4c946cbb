import { useEffect, useRef, useState } from 'react';
import Box from '@mui/material/Box';
import FormControlLabel from '@mui/material/FormControlLabel';
import InputBase from '@mui/material/InputBase';
import Slider from '@mui/material/Slider';
import Switch from '@mui/material/Switch';
import Typography from '@mui/material/Typography';
import { getSliderRelay, getToggleRelay } from '../bridge/relays.js';
import { MONO_FONT } from '../theme/darkTheme';
import {
  LPF_DEFAULT_CLICK,
  LPF_MAX,
  formatFreq,
  freqToNorm,
  freqToPosition,
  freqWheelStep,
  parseFreqEntry,
  positionToFreq,
} from '../utils/lowPass';
import { useWheelSteps } from '../hooks/useWheelSteps.js';
import { thinSliderSx } from '../theme/thinSlider.js';

const MARKS = [
  { value: 0, label: '20Hz' },
  { value: 0.25, label: '100' },
  { value: 0.5, label: '500' },
  { value: 0.6879, label: '2k' },
  { value: 0.906, label: '10k' },
  { value: 1, label: '20k' },
];

const sliderSx = {
  ...thinSliderSx,
  '& .MuiSlider-markLabel': { fontSize: '0.7rem', mt: '-8px' },
};

export default function Controls() {
  const freqRelay = getSliderRelay('LPF_FREQ');
  const enabledRelay = getToggleRelay('LPF_ENABLED');
  const [frequency, setFrequency] = useState(() => (freqRelay ? freqRelay.getScaledValue() : LPF_MAX));
  const [enabled, setEnabled] = useState(() => (enabledRelay ? Boolean(enabledRelay.getValue()) : false));
  const [text, setText] = useState('');
  const [editing, setEditing] = useState(false);
  const draggingRef = useRef(false);
  const freqRef = useRef(frequency);
  freqRef.current = frequency;
  const sliderRef = useRef(null);

  useEffect(() => {
    const subs = [];
    if (freqRelay)
      subs.push([freqRelay, freqRelay.valueChangedEvent.addListener(() => setFrequency(freqRelay.getScaledValue()))]);
    if (enabledRelay)
      subs.push([
        enabledRelay,
        enabledRelay.valueChangedEvent.addListener(() => setEnabled(Boolean(enabledRelay.getValue()))),
      ]);
    return () => subs.forEach(([r, h]) => r.valueChangedEvent.removeListener(h));
  }, [freqRelay, enabledRelay]);

  const send = (f) => {
    setFrequency(f);
    freqRelay?.setNormalisedValue(freqToNorm(f));
  };
  useWheelSteps(sliderRef, freqRef, freqWheelStep, send);

  const onToggle = (e) => {
    setEnabled(e.target.checked);
    enabledRelay?.setValue(e.target.checked);
  };

  const onMouseDown = (e) => {
    // Only the primary button drags (the slider ignores the others, so their gesture would never end).
    if (e.button !== 0) return;
    if (e.ctrlKey || e.metaKey) {
      e.preventDefault();
      e.stopPropagation();
      send(LPF_DEFAULT_CLICK);
      return;
    }
    if (!draggingRef.current) {
      draggingRef.current = true;
      freqRelay?.sliderDragStarted();
    }
  };
  const onChange = (_e, p) => send(positionToFreq(p));
  const onCommitted = (_e, p) => {
    send(positionToFreq(p));
    if (draggingRef.current) {
      draggingRef.current = false;
      freqRelay?.sliderDragEnded();
    }
  };

  const onFocus = () => {
    setEditing(true);
    setText(String(Math.round(freqRef.current)));
  };
  const onBlur = () => {
    setEditing(false);
    const f = parseFreqEntry(text);
    if (f !== null) send(f);
  };

  return (
    <Box
      data-testid="lpf-panel"
      sx={{ width: '100%', minWidth: 360, mt: 2, border: 1, borderColor: 'text.secondary', borderRadius: 1, p: 1 }}
    >
      <Box sx={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
        <FormControlLabel
          sx={{ ml: 0 }}
          control={<Switch size="small" checked={enabled} onChange={onToggle} />}
          label={
            <Typography sx={{ fontSize: '0.875rem', ml: 0.5 }} color={enabled ? 'text.primary' : 'text.secondary'}>
              Low Pass Filter
            </Typography>
          }
        />
        <Box sx={{ display: 'flex', alignItems: 'center' }}>
          <InputBase
            value={editing ? text : formatFreq(frequency)}
            onChange={(e) => setText(e.target.value)}
            onFocus={onFocus}
            onBlur={onBlur}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                e.target.blur();
              }
            }}
            inputProps={{ className: 'block-host-shortcuts', 'aria-label': 'Low pass frequency' }}
            sx={{
              width: 60,
              fontFamily: MONO_FONT,
              fontSize: '0.875rem',
              borderBottom: '1px solid transparent',
              '&:hover': { borderBottomColor: 'rgba(255, 255, 255, 0.42)' },
              '&.Mui-focused': { borderBottomColor: 'primary.main' },
              '& input': { textAlign: 'right', p: '2px 4px', fontFamily: MONO_FONT },
            }}
          />
          <Typography sx={{ ml: 0.5, fontSize: '0.875rem' }}>Hz</Typography>
        </Box>
      </Box>
      <Box sx={{ px: 1 }}>
        <Slider
          ref={sliderRef}
          aria-label="Low pass cut-off"
          min={0}
          max={1}
          step={0.001}
          value={freqToPosition(frequency)}
          marks={MARKS}
          valueLabelDisplay="off"
          onMouseDown={onMouseDown}
          onChange={onChange}
          onChangeCommitted={onCommitted}
          sx={sliderSx}
        />
      </Box>
    </Box>
  );
}
