import { useEffect, useRef } from 'react';
import Box from '@mui/material/Box';
import IconButton from '@mui/material/IconButton';
import Typography from '@mui/material/Typography';
import DragIndicatorIcon from '@mui/icons-material/DragIndicator';
import ClearIcon from '@mui/icons-material/Clear';
import { iconSize } from '../theme/iconSize';
import { useSortable } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { MONO_FONT } from '../theme/darkTheme';
import { formatDuration } from '../utils/time';

export const ROW_HEIGHT = 20;

// "Take.01.WAV" -> ["Take.01", ".wav"]; a name whose only dot leads, or without one, stays whole.
export function splitName(name) {
  const n = String(name ?? '');
  const dot = n.lastIndexOf('.');
  if (dot <= 0) return [n, ''];
  return [n.slice(0, dot), n.slice(dot).toLowerCase()];
}

export default function PlaylistItem({ item, index, isActive, onSelect, onRemove, style }) {
  const missing = item.exists === false;
  const { attributes, listeners, setNodeRef, transform, transition, isDragging } = useSortable({ id: item.id });
  const wasDragging = useRef(false);
  if (isDragging) wasDragging.current = true;
  useEffect(() => {
    if (isDragging || !wasDragging.current) return undefined;
    // The click that may follow the drop comes before this runs.
    const t = setTimeout(() => {
      wasDragging.current = false;
    }, 50);
    return () => clearTimeout(t);
  }, [isDragging]);

  const [base, ext] = splitName(item.name);
  const dim = { color: 'text.disabled', opacity: 0.6 };

  const onClick = () => {
    // A click that ends a drag is not a selection.
    if (wasDragging.current) {
      wasDragging.current = false;
      return;
    }
    if (missing) return;
    onSelect(index);
  };

  return (
    <Box
      ref={setNodeRef}
      {...attributes}
      {...listeners}
      onClick={onClick}
      data-testid="playlist-row"
      data-index={index}
      data-active={isActive ? 'true' : 'false'}
      sx={{
        height: ROW_HEIGHT,
        boxSizing: 'border-box',
        display: 'flex',
        alignItems: 'center',
        px: 0.5,
        py: '2px',
        borderRadius: 1,
        bgcolor: isActive ? 'primary.dark' : 'transparent',
        cursor: isDragging ? 'grabbing' : missing ? 'not-allowed' : 'pointer',
        userSelect: 'none',
        opacity: isDragging ? 0.5 : 1,
        position: 'relative',
        zIndex: isDragging ? 1 : 'auto',
        outline: 'none',
        '&:hover': { bgcolor: isActive ? 'primary.dark' : 'action.hover' },
      }}
      style={{ ...style, transform: CSS.Transform.toString(transform), transition }}
    >
      <Box
        sx={{
          width: 24,
          flexShrink: 0,
          display: 'flex',
          alignItems: 'center',
          cursor: isDragging ? 'grabbing' : 'grab',
          color: 'text.secondary',
        }}
      >
        <DragIndicatorIcon sx={iconSize(14)} />
      </Box>
      <Typography
        variant="caption"
        noWrap
        sx={{
          flex: 1,
          minWidth: 0,
          lineHeight: 1,
          letterSpacing: '0.05em',
          color: isActive ? '#fff' : 'text.primary',
        }}
        data-testid="row-name"
      >
        {missing && (
          <Box component="span" sx={dim}>
            (Missing)
          </Box>
        )}
        {base}
        {ext && (
          <Box component="span" sx={{ color: 'rgba(255, 255, 255, 0.5)', ml: '2px' }}>
            {ext}
          </Box>
        )}
      </Typography>
      <Typography
        variant="caption"
        sx={{
          ml: 1,
          minWidth: '4ch',
          flexShrink: 0,
          textAlign: 'right',
          whiteSpace: 'nowrap',
          fontFamily: MONO_FONT,
          lineHeight: 1,
          ...(missing ? dim : { color: isActive ? 'text.primary' : 'text.secondary' }),
        }}
        data-testid="row-duration"
      >
        {missing ? '--:--' : formatDuration(item.duration)}
      </Typography>
      <IconButton
        aria-label="Remove"
        onPointerDown={(e) => e.stopPropagation()}
        onClick={(e) => {
          e.stopPropagation();
          onRemove(item.id);
        }}
        sx={{
          ml: 0.5,
          width: 16,
          height: 16,
          p: 0,
          color: missing ? 'text.disabled' : isActive ? 'text.primary' : 'text.secondary',
          '&:hover': { color: 'text.primary' },
        }}
      >
        <ClearIcon sx={iconSize(14)} />
      </IconButton>
    </Box>
  );
}
