// A slider with a thin track and a thumb that shows on hover, focus and drag.
export const thinSliderSx = {
  height: 6,
  '& .MuiSlider-track': { height: 3, border: 'none', transition: 'none' },
  '& .MuiSlider-rail': { height: 3, opacity: 0.5 },
  '& .MuiSlider-thumb': {
    width: 12,
    height: 12,
    opacity: 0,
    transition: 'opacity 80ms',
    boxShadow: 'none',
    '&:hover, &.Mui-focusVisible, &.Mui-active': { opacity: 1, boxShadow: 'none' },
  },
  '&:hover .MuiSlider-thumb': { opacity: 1 },
};
