import { useEffect, useState } from 'react';
import Box from '@mui/material/Box';
import ButtonBase from '@mui/material/ButtonBase';
import { getComboBoxRelay } from '../bridge/relays.js';
import { SWITCH_IMAGE, SWITCH_IMAGE_SIZE } from '../assets/switchImages.js';

export const AudioSource = Object.freeze({ HOST: 'host', PLAYLIST: 'playlist' });

const IMAGES = {
  [AudioSource.HOST]: { src: SWITCH_IMAGE.host, alt: 'Source A (HOST)' },
  [AudioSource.PLAYLIST]: { src: SWITCH_IMAGE.playlist, alt: 'Source B (PLAYLIST)' },
};

const sourceFromRelay = (relay) =>
  relay && relay.getChoiceIndex() === 1 ? AudioSource.PLAYLIST : AudioSource.HOST;

export default function SourceSelector() {
  const relay = getComboBoxRelay('SOURCE_SELECT');
  const [source, setSource] = useState(() => sourceFromRelay(relay));

  useEffect(() => {
    if (!relay) return undefined;
    const handle = relay.valueChangedEvent.addListener(() => setSource(sourceFromRelay(relay)));
    return () => relay.valueChangedEvent.removeListener(handle);
  }, [relay]);

  const onClick = () => {
    if (!relay) return;
    const next = source === AudioSource.HOST ? AudioSource.PLAYLIST : AudioSource.HOST;
    setSource(next);
    relay.setChoiceIndex(next === AudioSource.PLAYLIST ? 1 : 0);
  };

  const mask = `url(${IMAGES[source].src})`;

  return (
    <Box sx={{ display: 'flex', justifyContent: 'center', mt: '-20px', mb: '12px' }}>
      <ButtonBase
        focusRipple
        aria-label="Toggle audio source"
        onClick={onClick}
        data-source={source}
        sx={{
          width: '100%',
          maxWidth: 365,
          borderRadius: 1,
          overflow: 'hidden',
          cursor: 'pointer',
          userSelect: 'none',
          display: 'block',
          '& img': { transition: 'filter 0.2s' },
          '&:hover img': { filter: 'brightness(1.15)' },
          '& .MuiTouchRipple-root': {
            color: 'primary.main',
            maskImage: mask,
            WebkitMaskImage: mask,
            maskSize: '100% 100%',
            WebkitMaskSize: '100% 100%',
            maskRepeat: 'no-repeat',
            WebkitMaskRepeat: 'no-repeat',
          },
        }}
      >
        {Object.entries(IMAGES).map(([kind, { src, alt }]) => (
          <Box
            key={kind}
            component="img"
            src={src}
            alt={alt}
            // Both pictures are in the page, the other one hidden, so that a switch shows one that
            // has already loaded. Decoded while the frame that shows it is painted: the engine
            // decodes large images asynchronously otherwise, and a frame may show the switch
            // without its picture.
            decoding="sync"
            draggable={false}
            sx={{
              width: '100%',
              height: 'auto',
              aspectRatio: `${SWITCH_IMAGE_SIZE.width} / ${SWITCH_IMAGE_SIZE.height}`,
              display: kind === source ? 'block' : 'none',
              pointerEvents: 'none',
            }}
          />
        ))}
      </ButtonBase>
    </Box>
  );
}
