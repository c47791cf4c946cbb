import { memo, useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import { juceBridge } from '../bridge/JuceBridgeManager.js';
import { getComboBoxRelay, nextMeteringMode, onRelayChange } from '../bridge/relays.js';
import { useBridgeEvent } from '../hooks/useBridgeEvent';
import { MIN_DB, SCALE_WIDTH, barWidthFor, formatLevel } from '../utils/meterScale';
import CenterScale from './CenterScale';
import GainFader from './GainFader';
import MeterBar from './MeterBar';

export const MODE_NAMES = ['Peak', 'RMS', 'Momentary'];
const MOMENTARY_FLOOR = -70;
const MOMENTARY = 2;

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const or = (v, fallback) => (isNum(v) ? v : fallback);
const clampDb = (v) => Math.min(0, Math.max(MIN_DB, or(v, MIN_DB)));
const EMPTY = { left: MIN_DB, right: MIN_DB };

// The reading a source shows for one "meterUpdate" payload.
export function readingFor(src, meteringMode) {
  const kept = {
    truePeakLeft: src.truePeakLeft,
    truePeakRight: src.truePeakRight,
    momentary: src.momentary,
    momentaryHold: src.momentaryHold,
  };
  if (meteringMode === MOMENTARY && src.momentary !== undefined)
    return { ...kept, left: src.momentary, right: src.momentary };
  if (meteringMode === 0) return { ...kept, left: or(src.truePeakLeft, MIN_DB), right: or(src.truePeakRight, MIN_DB) };
  return { ...kept, left: or(src.rmsLeft, MIN_DB), right: or(src.rmsRight, MIN_DB) };
}

// Page-side hold: rises with the reading, never falls by itself.
export function raiseHold(hold, reading, mode) {
  const l = mode === 0 ? or(reading.truePeakLeft, reading.left) : reading.left;
  const r = mode === 0 ? or(reading.truePeakRight, reading.right) : reading.right;
  const left = Math.max(hold.left, clampDb(l));
  const right = Math.max(hold.right, clampDb(r));
  return left === hold.left && right === hold.right ? hold : { left, right };
}

// The latest reading of one source, outside React: the bars draw themselves from it at every
// meter event, and React renders only what a reading changes on screen (a hold's text).
function createMeterSource() {
  let reading = EMPTY;
  const listeners = new Set();
  return {
    get: () => reading,
    set(next) {
      reading = next;
      for (const fn of Array.from(listeners)) fn(next);
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}

// One value of a source's reading; the component renders again only when it changes.
function useReadingValue(source, select) {
  return useSyncExternalStore(source.subscribe, () => select(source.get()));
}

const pickLeft = (r) => r.left;
const pickRight = (r) => r.right;
const pickMomentary = (r) => or(r.momentary, MOMENTARY_FLOOR);
const pickMomentaryHold = (r) => or(r.momentaryHold, MOMENTARY_FLOOR);

const readMode = (relay) => (relay ? relay.getChoiceIndex() : 0);
const readPlaylistActive = (relay) => (relay ? relay.getChoiceIndex() === 1 : false);

const HoldReading = memo(function HoldReading({ value, width, onClick }) {
  return (
    <Tooltip title="Reset Hold" arrow>
      <Typography
        component="div"
        onClick={onClick}
        data-testid="hold-reading"
        sx={{ width, fontSize: 10, textAlign: 'center', cursor: 'pointer', lineHeight: 1.4 }}
      >
        {formatLevel(value)}
      </Typography>
    </Tooltip>
  );
});

const ModeButton = memo(function ModeButton({ mode, onClick }) {
  const momentary = mode === MOMENTARY;
  return (
    <Tooltip title="Meter display mode" arrow>
      <Button
        size="small"
        aria-label="meter display mode"
        onClick={onClick}
        sx={{
          height: 24,
          minWidth: 0,
          border: 2,
          borderColor: 'divider',
          bgcolor: 'transparent',
          color: 'text.primary',
          textTransform: 'none',
          '&:hover': { bgcolor: 'grey.600' },
          ...(momentary ? { mx: '-16px', py: '1.6px' } : { py: 1 }),
        }}
      >
        {MODE_NAMES[mode] ?? 'RMS'}
      </Button>
    </Tooltip>
  );
});

const MomentaryHold = memo(function MomentaryHold({ source, width, onClick }) {
  return <HoldReading value={useReadingValue(source, pickMomentaryHold)} width={width} onClick={onClick} />;
});

const SourceColumn = memo(function SourceColumn({ source, hold, mode, barWidth, onResetHold, testId }) {
  if (mode === MOMENTARY) {
    return (
      <Box sx={{ display: 'flex', flexDirection: 'column', alignItems: 'center' }} data-testid={testId}>
        <MeterBar source={source} pick={pickMomentary} label="LKFS" width={2 * barWidth + 4} />
        {/* Under the label, clear of it (pulled up 4.2 px, the reading's text met the label's). */}
        <Box sx={{ mt: '4px' }}>
          <MomentaryHold source={source} width={2 * barWidth + 4} onClick={onResetHold} />
        </Box>
      </Box>
    );
  }
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', alignItems: 'center' }} data-testid={testId}>
      <Box sx={{ display: 'flex', gap: '2px' }}>
        <MeterBar source={source} pick={pickLeft} label="L" width={barWidth} />
        <MeterBar source={source} pick={pickRight} label="R" width={barWidth} />
      </Box>
      <Box sx={{ display: 'flex', gap: '2px', mt: '2px' }}>
        <HoldReading value={hold.left} width={barWidth} onClick={onResetHold} />
        <HoldReading value={hold.right} width={barWidth} onClick={onResetHold} />
      </Box>
    </Box>
  );
});

export default function VUMeter() {
  const modeRelay = getComboBoxRelay('METERING_MODE');
  const sourceRelay = getComboBoxRelay('SOURCE_SELECT');
  const [host] = useState(createMeterSource);
  const [playlist] = useState(createMeterSource);
  const [mode, setMode] = useState(() => readMode(modeRelay));
  const [playlistActive, setPlaylistActive] = useState(() => readPlaylistActive(sourceRelay));
  const [hostHold, setHostHold] = useState(EMPTY);
  const [playlistHold, setPlaylistHold] = useState(EMPTY);
  const [centreWidth, setCentreWidth] = useState(0);
  const centreRef = useRef(null);
  const modeRef = useRef(mode);
  modeRef.current = mode;

  useEffect(() => {
    const stopMode = onRelayChange(modeRelay, () => setMode(readMode(modeRelay)));
    const stopSource = onRelayChange(sourceRelay, () => setPlaylistActive(readPlaylistActive(sourceRelay)));
    return () => {
      stopMode();
      stopSource();
    };
  }, [modeRelay, sourceRelay]);

  useEffect(() => {
    const el = centreRef.current;
    if (!el) return undefined;
    setCentreWidth(el.clientWidth);
    if (typeof ResizeObserver === 'undefined') return undefined;
    const ro = new ResizeObserver((entries) => {
      for (const e of entries) setCentreWidth(e.contentRect.width);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // A change of mode re-applies the hold rule to the readings of the moment.
  useEffect(() => {
    setHostHold((h) => raiseHold(h, host.get(), mode));
    setPlaylistHold((h) => raiseHold(h, playlist.get(), mode));
  }, [mode, host, playlist]);

  useBridgeEvent('meterUpdate', (p) => {
    const m = isNum(p.meteringMode) ? p.meteringMode : undefined;
    if (m !== undefined) setMode(m);
    const holdMode = m ?? modeRef.current;
    if (p.host && typeof p.host === 'object') {
      const r = readingFor(p.host, m);
      host.set(r);
      setHostHold((h) => raiseHold(h, r, holdMode));
    }
    if (p.playlist && typeof p.playlist === 'object') {
      const r = readingFor(p.playlist, m);
      playlist.set(r);
      setPlaylistHold((h) => raiseHold(h, r, holdMode));
    }
  });

  useBridgeEvent('meteringReset', () => {
    if (modeRef.current === MOMENTARY) return;
    setHostHold(EMPTY);
    setPlaylistHold(EMPTY);
  });

  const resetHostHold = useCallback(() => resetHold(setHostHold), []);
  const resetPlaylistHold = useCallback(() => resetHold(setPlaylistHold), []);
  function resetHold(setHold) {
    if (modeRef.current === MOMENTARY) {
      juceBridge.callNative('metering_reset', 'momentary');
      return;
    }
    setHold(EMPTY);
  }

  const cycleMode = useCallback(() => {
    const next = nextMeteringMode(modeRef.current);
    setMode(next);
    modeRelay?.setChoiceIndex(next);
  }, [modeRelay]);

  const barWidth = barWidthFor(centreWidth);
  return (
    <Box
      data-testid="vu-meter"
      sx={{
        display: 'grid',
        gridTemplateColumns: 'auto 1fr auto',
        alignItems: 'start',
        gap: '2px',
        width: '100%',
        mt: 1,
      }}
    >
      <GainFader parameterId="HOST_GAIN" label="Host" defaultValue={0} active={!playlistActive} />
      <Box ref={centreRef} sx={{ display: 'flex', justifyContent: 'center', alignItems: 'flex-start', gap: '2px', minWidth: 0 }}>
        <SourceColumn
          source={host}
          hold={hostHold}
          mode={mode}
          barWidth={barWidth}
          onResetHold={resetHostHold}
          testId="host-column"
        />
        <Box sx={{ display: 'flex', flexDirection: 'column', alignItems: 'center', width: SCALE_WIDTH }}>
          <Box sx={{ mt: '-11.2px' }}>
            <CenterScale />
          </Box>
          <ModeButton mode={mode} onClick={cycleMode} />
        </Box>
        <SourceColumn
          source={playlist}
          hold={playlistHold}
          mode={mode}
          barWidth={barWidth}
          onResetHold={resetPlaylistHold}
          testId="playlist-column"
        />
      </Box>
      <GainFader parameterId="PLAYLIST_GAIN" label="Playlist" defaultValue={0} active={playlistActive} />
    </Box>
  );
}
