import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import Box from '@mui/material/Box';
import ButtonBase from '@mui/material/ButtonBase';
import { getComboBoxRelay } from '../bridge/relays.js';
import { SWITCH_IMAGE, SWITCH_IMAGE_SIZE } from '../assets/switchImages.js';
import { persistentImage } from '../utils/persistentImages.js';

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

  // The page's own elements of both pictures, the other one hidden: decoded once, a switch or a
  // new render of the page shows a picture that is already there.
  const pictures = useRef(null);
  useLayoutEffect(() => {
    const box = pictures.current;
    const images = Object.values(IMAGES).map(({ src, alt }) => {
      const image = persistentImage(src);
      image.alt = alt;
      Object.assign(image.style, {
        width: '100%',
        height: 'auto',
        aspectRatio: `${SWITCH_IMAGE_SIZE.width} / ${SWITCH_IMAGE_SIZE.height}`,
        pointerEvents: 'none',
      });
      box.appendChild(image);
      return image;
    });
    return () => images.forEach((image) => image.remove());
  }, []);
  useLayoutEffect(() => {
    for (const [kind, { src }] of Object.entries(IMAGES)) persistentImage(src).style.display = kind === source ? 'block' : 'none';
  }, [source]);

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
        <Box ref={pictures} sx={{ width: '100%' }} />
      </ButtonBase>
    </Box>
  );
}
