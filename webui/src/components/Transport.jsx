import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import IconButton from '@mui/material/IconButton';
import Paper from '@mui/material/Paper';
import Popover from '@mui/material/Popover';
import Slider from '@mui/material/Slider';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import SkipPreviousIcon from '@mui/icons-material/SkipPrevious';
import SkipNextIcon from '@mui/icons-material/SkipNext';
import PlayArrowIcon from '@mui/icons-material/PlayArrow';
import PauseIcon from '@mui/icons-material/Pause';
import LoopIcon from '@mui/icons-material/Loop';
import SyncIcon from '@mui/icons-material/Sync';
import ClearIcon from '@mui/icons-material/Clear';
import {
  getSliderRelay,
  getToggleRelay,
  normalisedFromIndex,
  normalisedFromTime,
  normalisedLoopEnd,
  onRelayChange,
} from '../bridge/relays.js';
import { useBridgeEvent } from '../hooks/useBridgeEvent';
import { MONO_FONT } from '../theme/darkTheme';
import { iconSize } from '../theme/iconSize';
import { formatTime, loopCommitRange } from '../utils/time';
import { thinSliderSx } from '../theme/thinSlider.js';

// A report within this distance of the seek target confirms the seek.
export const SEEK_CONFIRM_S = 0.05;
// A transport position this close to the shown value also ends the wait.
const SEEK_SETTLE_S = 0.01;
const NARROW_SPACE = '\u202F';

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const isBool = (v) => typeof v === 'boolean';
const toItems = (list) => list.map((it) => ({ id: it?.id, name: it?.name, duration: it?.duration }));

const slider = (id) => getSliderRelay(id);
const toggle = (id) => getToggleRelay(id);

// Sends a normalised value and returns the value the relay really sent (snapped to its interval).
function sendNorm(id, value) {
  const s = slider(id);
  if (!s) return value;
  s.setNormalisedValue(value);
  const sent = s.getNormalisedValue();
  return Number.isFinite(sent) ? sent : value;
}

const seekSliderSx = (synced) => ({
  ...thinSliderSx,
  py: 1,
  color: synced ? 'secondary.main' : 'primary.main',
  // Disabled while synced, and amber all the same: the slider's grey disabled style gives way.
  ...(synced ? { '&.Mui-disabled': { color: 'secondary.main' } } : {}),
  '& .MuiSlider-thumb': { ...thinSliderSx['& .MuiSlider-thumb'], '&::before': { boxShadow: 'none' } },
});

const iconButtonSx = { width: 28, height: 28 };

// The button row re-renders only when what it shows changes, not with every position report.
const TransportButtons = memo(function TransportButtons({ isPlaying, loopOn, synced, syncCapable, actions }) {
  const loopDisabled = !loopOn || synced;
  return (
      <Box sx={{ display: 'flex', justifyContent: 'center', alignItems: 'center', gap: 0.25, flexWrap: 'wrap' }}>
        <Tooltip title="Previous" arrow>
          <IconButton size="small" sx={iconButtonSx} onClick={actions.onPrevious} aria-label="Previous">
            <SkipPreviousIcon sx={iconSize(20)} />
          </IconButton>
        </Tooltip>
        <Tooltip title={isPlaying ? 'Pause' : 'Play'} arrow>
          <span>
            <IconButton
              size="small"
              sx={iconButtonSx}
              color={isPlaying ? 'primary' : 'default'}
              onClick={actions.onPlayPause}
              disabled={synced}
              aria-label={isPlaying ? 'Pause' : 'Play'}
            >
              {isPlaying ? <PauseIcon sx={iconSize(20)} /> : <PlayArrowIcon sx={iconSize(20)} />}
            </IconButton>
          </span>
        </Tooltip>
        <Tooltip title="Next" arrow>
          <IconButton size="small" sx={iconButtonSx} onClick={actions.onNext} aria-label="Next">
            <SkipNextIcon sx={iconSize(20)} />
          </IconButton>
        </Tooltip>

        <Box
          sx={{
            display: 'flex',
            alignItems: 'center',
            border: 1,
            borderColor: loopOn ? 'primary.main' : 'divider',
            borderRadius: 1,
            px: '1px',
          }}
        >
          <Tooltip title="Loop On / Off" arrow>
            <span>
              <Button
                size="small"
                color={loopOn ? 'primary' : 'inherit'}
                startIcon={<LoopIcon sx={iconSize(18)} />}
                onClick={actions.onLoop}
                disabled={synced}
                sx={{ height: 28, minWidth: 0, px: 0.75, '& .MuiButton-startIcon': { mr: 0.5, ml: 0 } }}
              >
                Loop
              </Button>
            </span>
          </Tooltip>
          <Tooltip title="Jump to In" arrow>
            <span>
              <IconButton size="small" sx={iconButtonSx} onClick={actions.onJumpIn} disabled={loopDisabled} aria-label="Jump to In">
                <SkipPreviousIcon sx={iconSize(16)} />
              </IconButton>
            </span>
          </Tooltip>
          <Tooltip title="Mark In" arrow>
            <span>
              <Button
                size="small"
                color="inherit"
                onClick={actions.onMarkIn}
                disabled={loopDisabled}
                sx={{ height: 24, minWidth: 0, px: 0.5, fontWeight: 600 }}
              >
                In
              </Button>
            </span>
          </Tooltip>
          <Tooltip title="Mark Out" arrow>
            <span>
              <Button
                size="small"
                color="inherit"
                onClick={actions.onMarkOut}
                disabled={loopDisabled}
                sx={{ height: 24, minWidth: 0, px: 0.5, fontWeight: 600 }}
              >
                Out
              </Button>
            </span>
          </Tooltip>
        </Box>

        <Box
          sx={{
            display: 'flex',
            alignItems: 'center',
            border: 1,
            borderColor: synced ? 'secondary.main' : 'divider',
            borderRadius: 1,
            px: '1px',
            opacity: syncCapable ? 1 : 0.4,
          }}
        >
          <Tooltip title="Sync to Host for A/B compare" arrow>
            <span>
              <Button
                size="small"
                color={synced ? 'secondary' : 'inherit'}
                startIcon={<SyncIcon sx={iconSize(18)} />}
                onClick={actions.onSync}
                disabled={!syncCapable}
                sx={{ height: 28, minWidth: 0, px: 0.75, '& .MuiButton-startIcon': { mr: 0.5, ml: 0 } }}
              >
                Sync to Host
              </Button>
            </span>
          </Tooltip>
        </Box>
      </Box>
  );
});

export default function Transport() {
  const [transport, setTransport] = useState({
    isPlaying: false,
    position: 0,
    loopStart: 0,
    loopEnd: 0,
    loopEnabled: false,
  });
  const [items, setItems] = useState([]);
  const [currentIndex, setCurrentIndex] = useState(-1);
  const [dragging, setDragging] = useState(false);
  const [seekPending, setSeekPendingState] = useState(false);
  const [sliderValue, setSliderValue] = useState(0);
  const seekPendingRef = useRef(false);
  const seekTarget = useRef(0);
  const lastSessionId = useRef(0);
  const [popoverOpen, setPopoverOpen] = useState(false);
  const [popoverAnchor, setPopoverAnchor] = useState(null);
  const [loopInText, setLoopInText] = useState('');
  const [loopOutText, setLoopOutText] = useState('');
  const popoverOpenRef = useRef(false);
  const [syncCapable, setSyncCapable] = useState(true);

  const setSeekPending = useCallback((v) => {
    seekPendingRef.current = v;
    setSeekPendingState(v);
  }, []);

  const [synced, setSynced] = useState(() => Boolean(toggle('HOST_SYNC_ENABLED')?.getValue()));
  const currentItem = currentIndex >= 0 && currentIndex < items.length ? items[currentIndex] : null;
  const duration = currentItem && isNum(currentItem.duration) ? currentItem.duration : 0;
  const shown = !currentItem ? 0 : dragging || seekPending ? sliderValue : transport.position;

  useEffect(() => {
    const sync = toggle('HOST_SYNC_ENABLED');
    if (!sync) return undefined;
    setSynced(Boolean(sync.getValue()));
    return onRelayChange(sync, () => setSynced(Boolean(sync.getValue())));
  }, []);

  useEffect(() => {
    const capable = toggle('HOST_SYNC_CAPABLE');
    if (!capable) return undefined;
    setSyncCapable(Boolean(capable.getValue()));
    return onRelayChange(capable, () => setSyncCapable(Boolean(capable.getValue())));
  }, []);

  // Drops reports of an earlier file and reports older than a pending seek.
  const acceptReport = (p) => {
    if (isNum(p.sessionId) && p.sessionId < lastSessionId.current) return false;
    if (seekPendingRef.current && isNum(p.position) && Math.abs(p.position - seekTarget.current) > SEEK_CONFIRM_S)
      return false;
    return true;
  };
  const confirmSeek = (p) => {
    if (seekPendingRef.current && isNum(p.position) && Math.abs(p.position - seekTarget.current) <= SEEK_CONFIRM_S)
      setSeekPending(false);
  };

  useBridgeEvent('transportUpdate', (p) => {
    if (!acceptReport(p)) return;
    setTransport((t) => ({
      isPlaying: p.isPlaying !== undefined ? Boolean(p.isPlaying) : t.isPlaying,
      position: isNum(p.position) ? p.position : t.position,
      loopStart: isNum(p.loopStart) ? p.loopStart : t.loopStart,
      loopEnd: isNum(p.loopEnd) ? p.loopEnd : t.loopEnd,
      loopEnabled: isBool(p.loopEnabled) ? p.loopEnabled : t.loopEnabled,
    }));
    confirmSeek(p);
  });

  useBridgeEvent('transportPositionUpdate', (p) => {
    if (!acceptReport(p)) return;
    setTransport((t) => ({
      ...t,
      isPlaying: isBool(p.isPlaying) ? p.isPlaying : t.isPlaying,
      position: isNum(p.position) ? p.position : t.position,
    }));
    confirmSeek(p);
  });

  useBridgeEvent('playlistUpdate', (p) => {
    if (Array.isArray(p.items)) setItems(toItems(p.items));
    if (isNum(p.currentIndex)) setCurrentIndex(p.currentIndex);
  });

  useBridgeEvent('trackChange', (p) => {
    if (Array.isArray(p.items)) setItems(toItems(p.items));
    if (isNum(p.currentIndex)) setCurrentIndex(p.currentIndex);
    if (isNum(p.sessionId)) lastSessionId.current = p.sessionId;
    setSliderValue(0);
    setSeekPending(false);
    setDragging(false);
    seekTarget.current = 0;
    const hasTransport =
      isBool(p.isPlaying) || isNum(p.position) || isBool(p.loopEnabled) || isNum(p.loopStart) || isNum(p.loopEnd);
    if (hasTransport) {
      setTransport((t) => ({
        isPlaying: p.isPlaying !== undefined ? Boolean(p.isPlaying) : t.isPlaying,
        position: isNum(p.position) ? p.position : 0,
        loopStart: isNum(p.loopStart) ? p.loopStart : t.loopStart,
        loopEnd: isNum(p.loopEnd) ? p.loopEnd : t.loopEnd,
        loopEnabled: isBool(p.loopEnabled) ? p.loopEnabled : t.loopEnabled,
      }));
    }
  });

  // A transport position at the shown value also ends the wait. (Outside a drag or a wait the
  // display reads the transport itself, so the shown value need not follow it.)
  useEffect(() => {
    if (seekPendingRef.current && Math.abs(transport.position - sliderValue) <= SEEK_SETTLE_S) setSeekPending(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [transport.position]);

  const onSeekChange = (_e, value) => {
    if (synced) return;
    seekTarget.current = value;
    setSliderValue(value);
    setDragging(true);
  };
  const onSeekCommit = (_e, value) => {
    if (synced) return;
    setDragging(false);
    setSliderValue(value);
    const sent = sendNorm('TRANSPORT_SEEK_NORM', normalisedFromTime(value, duration));
    // The relay snaps the value; wait for the position that the snapped value means.
    seekTarget.current = duration > 0 ? sent * duration : value;
    setSeekPending(true);
  };

  const selectIndex = (index) => sendNorm('PLAYLIST_CURRENT_INDEX_NORM', normalisedFromIndex(index, items.length));
  const onPrevious = () => {
    if (items.length === 0) return;
    selectIndex(currentItem ? Math.max(0, currentIndex - 1) : 0);
  };
  const onNext = () => {
    if (items.length === 0) return;
    selectIndex(currentItem ? Math.min(items.length - 1, currentIndex + 1) : 0);
  };
  const onPlayPause = () => {
    if (synced) return;
    const t = toggle('TRANSPORT_PLAYING');
    t?.setValue(!t.getValue());
  };
  const onLoop = () => {
    if (synced) return;
    const t = toggle('TRANSPORT_LOOP_ENABLED');
    t?.setValue(!t.getValue());
  };
  const onJumpIn = () => {
    if (synced) return;
    sendNorm('TRANSPORT_SEEK_NORM', normalisedFromTime(transport.loopStart, duration));
  };
  const onMarkIn = () => {
    if (synced) return;
    const start = transport.position;
    let end = transport.loopEnd;
    if (!(end > 0)) end = duration > 0 ? duration : start + 10;
    sendNorm('LOOP_START_NORM', normalisedFromTime(start, duration));
    sendNorm('LOOP_END_NORM', normalisedLoopEnd(end, duration));
  };
  const onMarkOut = () => {
    if (synced) return;
    sendNorm('LOOP_END_NORM', normalisedLoopEnd(transport.position, duration));
  };
  const onSync = () => {
    if (!syncCapable) return;
    toggle('HOST_SYNC_ENABLED')?.setValue(!synced);
  };

  const latest = useRef({});
  latest.current = { onPrevious, onNext, onPlayPause, onLoop, onJumpIn, onMarkIn, onMarkOut, onSync };
  const stableActions = useMemo(
    () =>
      Object.fromEntries(
        ['onPrevious', 'onNext', 'onPlayPause', 'onLoop', 'onJumpIn', 'onMarkIn', 'onMarkOut', 'onSync'].map((k) => [
          k,
          () => latest.current[k](),
        ]),
      ),
    [],
  );

  const openPopover = (e) => {
    setPopoverAnchor(e.currentTarget);
    setLoopInText(formatTime(transport.loopStart));
    setLoopOutText(formatTime(transport.loopEnd));
    popoverOpenRef.current = true;
    setPopoverOpen(true);
  };
  const closePopover = () => {
    popoverOpenRef.current = false;
    setPopoverOpen(false);
  };
  const commitLoop = () => {
    if (!popoverOpenRef.current) return;
    const { startNorm, endNorm } = loopCommitRange(
      loopInText,
      loopOutText,
      transport.loopStart,
      transport.loopEnd,
      duration,
    );
    sendNorm('LOOP_START_NORM', startNorm);
    sendNorm('LOOP_END_NORM', endNorm);
    closePopover();
  };
  const resetLoop = () => {
    if (!synced) {
      sendNorm('LOOP_START_NORM', 0);
      sendNorm('LOOP_END_NORM', 1);
    }
    closePopover();
  };
  const fieldKeyDown = (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      commitLoop();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closePopover();
    }
  };
  const commitLoopRef = useRef(commitLoop);
  commitLoopRef.current = commitLoop;
  const outBlur = () => {
    setTimeout(() => {
      const active = document.activeElement;
      if (active && active.closest && active.closest('[role="dialog"]')) return;
      commitLoopRef.current();
    }, 10);
  };

  const loopOn = transport.loopEnabled;
  const seekDisabled = !currentItem || duration <= 0 || synced;
  const overlayLeft = duration > 0 ? (transport.loopStart / duration) * 100 : 0;
  const overlayRight = duration > 0 ? (transport.loopEnd / duration) * 100 : 100;

  const fieldSx = {
    width: 54,
    fontFamily: MONO_FONT,
    fontSize: '0.8rem',
    border: 1,
    borderColor: 'divider',
    borderRadius: 0.5,
    bgcolor: 'transparent',
    color: 'text.primary',
    px: 0.5,
    py: 0.25,
    outline: 'none',
  };

  return (
    <Box sx={{ flexShrink: 0 }} data-testid="transport">
      <Box sx={{ height: 24, mt: 1, display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 1 }}>
        <Typography variant="body2" color="text.secondary" noWrap sx={{ minWidth: 0 }} data-testid="track-name">
          {currentItem ? currentItem.name : 'No track selected'}
        </Typography>
        <Box sx={{ display: 'flex', alignItems: 'center', flexShrink: 0 }}>
          <Typography variant="caption" sx={{ fontFamily: MONO_FONT, whiteSpace: 'nowrap' }} data-testid="time">
            {formatTime(shown)}
            <Box component="span" sx={{ mx: '0.2em' }}>
              /
            </Box>
            {formatTime(duration)}
          </Typography>
          {loopOn && (
            <Tooltip title={popoverOpen ? '' : 'Click to edit loop (mm:ss or sec)'} arrow>
              <Typography
                variant="caption"
                color="text.secondary"
                onClick={openPopover}
                data-testid="loop-text"
                sx={{
                  fontFamily: MONO_FONT,
                  cursor: 'text',
                  ml: 1,
                  display: 'inline-flex',
                  alignItems: 'center',
                  whiteSpace: 'nowrap',
                  '&:hover': { textDecoration: 'underline' },
                }}
              >
                <LoopIcon sx={iconSize(13, { mr: 0.25 })} />
                {formatTime(transport.loopStart)}
                {`${NARROW_SPACE}-${NARROW_SPACE}`}
                {formatTime(transport.loopEnd)}
              </Typography>
            </Tooltip>
          )}
        </Box>
      </Box>

      <Box sx={{ position: 'relative', px: 0.75 }}>
        <Slider
          key={`${currentIndex}:${currentItem ? currentItem.id : ''}`}
          aria-label="Seek"
          size="small"
          min={0}
          max={duration > 0 ? duration : 1}
          step={1}
          value={Math.min(shown, duration > 0 ? duration : 1)}
          disabled={seekDisabled}
          onChange={onSeekChange}
          onChangeCommitted={onSeekCommit}
          sx={seekSliderSx(synced)}
        />
        {loopOn && (
          <Box
            data-testid="loop-overlay"
            sx={{
              position: 'absolute',
              top: '38%',
              transform: 'translateY(-50%)',
              height: 20,
              left: `calc(6px + (100% - 12px) * ${overlayLeft / 100})`,
              width: `calc((100% - 12px) * ${Math.max(0, overlayRight - overlayLeft) / 100})`,
              bgcolor: 'rgba(79,195,247,0.25)',
              borderLeft: '1.5px solid rgba(255,255,255,0.5)',
              borderRight: '1.5px solid rgba(255,255,255,0.5)',
              borderRadius: '2px',
              pointerEvents: 'none',
            }}
          />
        )}
      </Box>

      <TransportButtons
        isPlaying={transport.isPlaying}
        loopOn={loopOn}
        synced={synced}
        syncCapable={syncCapable}
        actions={stableActions}
      />

      <Popover
        open={popoverOpen}
        anchorEl={popoverAnchor}
        onClose={(_e, reason) => (reason === 'escapeKeyDown' ? closePopover() : commitLoop())}
        anchorOrigin={{ vertical: 'top', horizontal: 'right' }}
        transformOrigin={{ vertical: 'bottom', horizontal: 'right' }}
        slotProps={{ paper: { elevation: 4, sx: { bgcolor: 'grey.800' } } }}
      >
        <Paper elevation={0} sx={{ p: 1, display: 'flex', alignItems: 'center', gap: 0.5, bgcolor: 'transparent' }}>
          <Typography variant="caption">Loop Range:</Typography>
          <Box
            component="input"
            className="block-host-shortcuts"
            aria-label="Loop In (mm:ss or sec)"
            autoFocus
            value={loopInText}
            onChange={(e) => setLoopInText(e.target.value)}
            onKeyDown={fieldKeyDown}
            sx={fieldSx}
          />
          <Typography variant="caption">-</Typography>
          <Box
            component="input"
            className="block-host-shortcuts"
            aria-label="Loop Out (mm:ss or sec)"
            value={loopOutText}
            onChange={(e) => setLoopOutText(e.target.value)}
            onKeyDown={fieldKeyDown}
            onBlur={outBlur}
            sx={fieldSx}
          />
          <Button
            variant="outlined"
            size="small"
            startIcon={<ClearIcon sx={iconSize(18)} />}
            onClick={resetLoop}
            sx={{ height: 28 }}
          >
            Reset
          </Button>
        </Paper>
      </Popover>
    </Box>
  );
}
