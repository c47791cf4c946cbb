// An icon's size in pixels on the SVG element itself, not as 1em of its own font size: the web
// engine does not zoom the font size given to an SVG element, so em-sized icons would keep their
// unzoomed size inside a zoomed page.
export const iconSize = (px, extra = {}) => ({ fontSize: px, width: px, height: px, ...extra });
