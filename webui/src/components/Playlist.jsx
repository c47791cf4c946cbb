import { useCallback, useEffect, useRef, useState } from 'react';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import IconButton from '@mui/material/IconButton';
import Menu from '@mui/material/Menu';
import MenuItem from '@mui/material/MenuItem';
import Tooltip from '@mui/material/Tooltip';
import Typography from '@mui/material/Typography';
import AddIcon from '@mui/icons-material/Add';
import SaveIcon from '@mui/icons-material/Save';
import ClearIcon from '@mui/icons-material/Clear';
import { iconSize } from '../theme/iconSize';
import {
  DndContext,
  KeyboardSensor,
  PointerSensor,
  closestCenter,
  useSensor,
  useSensors,
} from '@dnd-kit/core';
import { SortableContext, sortableKeyboardCoordinates, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { restrictToFirstScrollableAncestor, restrictToVerticalAxis } from '@dnd-kit/modifiers';
import { useVirtualizer } from '@tanstack/react-virtual';
import { juceBridge } from '../bridge/JuceBridgeManager.js';
import { getSliderRelay, normalisedFromIndex } from '../bridge/relays.js';
import { useBridgeEvent } from '../hooks/useBridgeEvent';
import PlaylistItem, { ROW_HEIGHT } from './PlaylistItem';

export const SELECT_HOLD_OFF_MS = 200;
export const EDIT_HOLD_OFF_MS = 300;
const OVERSCAN = 5;

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

// Where the current row goes when one row moves from `from` to `to`.
export function indexAfterMove(current, from, to) {
  if (from === current) return to;
  if (from < current && current <= to) return current - 1;
  if (to <= current && current < from) return current + 1;
  return current;
}

// Where the current row goes when the row at `removed` is taken out, leaving `newCount` rows.
export function indexAfterRemove(current, removed, newCount) {
  if (removed === current) return Math.min(current, newCount - 1);
  if (removed < current) return Math.max(0, current - 1);
  return current;
}

export function moveItem(list, from, to) {
  const next = list.slice();
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

const playlistAction = (...args) => juceBridge.callNative('playlist_action', ...args);

export default function Playlist() {
  const [items, setItems] = useState([]);
  const [currentIndex, setCurrentIndex] = useState(-1);
  const [menuAnchor, setMenuAnchor] = useState(null);
  const holdOffUntil = useRef(0);
  // Newest list dropped during a hold-off, and the revision of the last list shown.
  const droppedList = useRef(null);
  const appliedRevision = useRef(null);
  const holdOffTimer = useRef(null);
  const scrollRef = useRef(null);

  const isNewer = (rev) => !isNum(rev) || !isNum(appliedRevision.current) || rev > appliedRevision.current;

  const applyList = useCallback((list, revision) => {
    setItems(list);
    if (isNum(revision)) appliedRevision.current = revision;
    if (droppedList.current && !(isNum(revision) && isNum(droppedList.current.revision) && droppedList.current.revision > revision))
      droppedList.current = null;
  }, []);

  // At the end of a hold-off the newest list dropped during it is shown, unless a newer one came since.
  const scheduleHoldOffEnd = useCallback(() => {
    clearTimeout(holdOffTimer.current);
    holdOffTimer.current = setTimeout(() => {
      holdOffTimer.current = null;
      const wait = holdOffUntil.current - Date.now();
      if (wait > 0) {
        scheduleHoldOffEnd();
        return;
      }
      const dropped = droppedList.current;
      droppedList.current = null;
      if (dropped && isNewer(dropped.revision)) applyList(dropped.items, dropped.revision);
    }, Math.max(0, holdOffUntil.current - Date.now()));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [applyList]);

  useEffect(() => () => clearTimeout(holdOffTimer.current), []);

  const holdOff = (ms) => {
    holdOffUntil.current = Date.now() + ms;
  };

  useBridgeEvent('playlistUpdate', (p) => {
    if (isNum(p.currentIndex)) setCurrentIndex(p.currentIndex);
    if (!Array.isArray(p.items)) return;
    if (Date.now() >= holdOffUntil.current) {
      applyList(p.items, p.revision);
      return;
    }
    const prev = droppedList.current;
    if (!prev || !isNum(prev.revision) || !isNum(p.revision) || p.revision > prev.revision)
      droppedList.current = { items: p.items, revision: p.revision };
    scheduleHoldOffEnd();
  });

  useBridgeEvent('trackChange', (p) => {
    if (Array.isArray(p.items)) applyList(p.items, p.playlistRevision);
    if (isNum(p.currentIndex)) setCurrentIndex(p.currentIndex);
  });

  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
  });

  useEffect(() => {
    const el = scrollRef.current;
    if (!el || currentIndex < 0 || currentIndex >= items.length) return;
    const top = currentIndex * ROW_HEIGHT;
    const bottom = top + ROW_HEIGHT;
    if (top < el.scrollTop || bottom > el.scrollTop + el.clientHeight)
      virtualizer.scrollToIndex(currentIndex, { align: 'center', behavior: 'smooth' });
  }, [currentIndex, items.length, virtualizer]);

  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 8 } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );

  const onSelect = (index) => {
    holdOff(SELECT_HOLD_OFF_MS);
    getSliderRelay('PLAYLIST_CURRENT_INDEX_NORM')?.setNormalisedValue(normalisedFromIndex(index, items.length));
  };

  const onRemove = (id) => {
    const removed = items.findIndex((it) => it.id === id);
    holdOff(EDIT_HOLD_OFF_MS);
    if (removed >= 0) {
      const next = items.filter((_, i) => i !== removed);
      setItems(next);
      setCurrentIndex((c) => indexAfterRemove(c, removed, next.length));
    }
    playlistAction('remove', id);
  };

  const onDragEnd = ({ active, over }) => {
    if (!over || active.id === over.id) return;
    const from = items.findIndex((it) => it.id === active.id);
    const to = items.findIndex((it) => it.id === over.id);
    if (from < 0 || to < 0) return;
    holdOff(EDIT_HOLD_OFF_MS);
    setItems(moveItem(items, from, to));
    setCurrentIndex((c) => indexAfterMove(c, from, to));
    playlistAction('reorder', from, to);
  };

  const onAdd = () => playlistAction('add');
  const onClear = () => {
    holdOff(EDIT_HOLD_OFF_MS);
    setItems([]);
    setCurrentIndex(-1);
    playlistAction('clear');
  };
  const onImport = async () => {
    holdOff(EDIT_HOLD_OFF_MS);
    await playlistAction('import');
    setMenuAnchor(null);
  };
  const onExport = async () => {
    await playlistAction('export');
    setMenuAnchor(null);
  };

  const virtualRows = virtualizer.getVirtualItems();
  const total = virtualizer.getTotalSize();
  const padTop = virtualRows.length ? virtualRows[0].start : 0;
  const padBottom = virtualRows.length ? total - virtualRows[virtualRows.length - 1].end : 0;

  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', flex: 1, minHeight: 0 }} data-testid="playlist">
      <Box sx={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
        <Typography variant="body2">Playlist</Typography>
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 0.5 }}>
          <Button
            variant="contained"
            size="small"
            startIcon={<AddIcon sx={iconSize(18)} />}
            onClick={onAdd}
            sx={{ height: 24, textTransform: 'none' }}
          >
            Add Files
          </Button>
          <Tooltip title="Import/Export playlist" arrow>
            <IconButton
              aria-label="Import/Export playlist"
              onClick={(e) => setMenuAnchor(e.currentTarget)}
              sx={{ width: 24, height: 24 }}
            >
              <SaveIcon sx={iconSize(18)} />
            </IconButton>
          </Tooltip>
          <Tooltip title="Clear playlist" arrow>
            <span>
              <IconButton
                aria-label="Clear playlist"
                onClick={onClear}
                disabled={items.length === 0}
                sx={{ width: 24, height: 24 }}
              >
                <ClearIcon sx={iconSize(18)} />
              </IconButton>
            </span>
          </Tooltip>
        </Box>
      </Box>
      <Menu
        anchorEl={menuAnchor}
        open={Boolean(menuAnchor)}
        onClose={() => setMenuAnchor(null)}
        anchorOrigin={{ vertical: 'bottom', horizontal: 'right' }}
        transformOrigin={{ vertical: 'top', horizontal: 'right' }}
        MenuListProps={{ dense: true }}
        slotProps={{ paper: { sx: { bgcolor: 'grey.800' } } }}
      >
        <MenuItem onClick={onImport} sx={{ minHeight: 28, typography: 'body2' }}>
          Import Playlist
        </MenuItem>
        <MenuItem onClick={onExport} disabled={items.length === 0} sx={{ minHeight: 28, typography: 'body2' }}>
          Export Playlist
        </MenuItem>
      </Menu>
      <Box
        ref={scrollRef}
        data-testid="playlist-scroll"
        sx={{
          mt: 1,
          flex: 1,
          minHeight: 0,
          overflowY: 'scroll',
          overflowX: 'hidden',
          border: 1,
          borderColor: 'divider',
          position: 'relative',
        }}
      >
        {items.length === 0 ? (
          <Box sx={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
            <Typography variant="body2" color="text.secondary">
              No files in playlist
            </Typography>
          </Box>
        ) : (
          <DndContext
            sensors={sensors}
            // No auto-scroll: near the list's edges it scrolled the (virtual) rows under the
            // pointer, and the drop landed rows away from where the pointer was.
            autoScroll={false}
            collisionDetection={closestCenter}
            modifiers={[restrictToVerticalAxis, restrictToFirstScrollableAncestor]}
            onDragEnd={onDragEnd}
          >
            <SortableContext items={items.map((it) => it.id)} strategy={verticalListSortingStrategy}>
              <div style={{ height: padTop }} />
              {virtualRows.map((row) => {
                const item = items[row.index];
                return (
                  <PlaylistItem
                    key={item.id}
                    item={item}
                    index={row.index}
                    isActive={row.index === currentIndex}
                    onSelect={onSelect}
                    onRemove={onRemove}
                  />
                );
              })}
              <div style={{ height: padBottom }} />
            </SortableContext>
          </DndContext>
        )}
      </Box>
    </Box>
  );
}
