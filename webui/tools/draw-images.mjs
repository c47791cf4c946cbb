// Draws the page's images: the two states of the source switch (src/assets/switch_a.png,
// switch_b.png, 1885 x 287 RGBA) and the icon (static/favicon.ico, PNG images 16 to 256 px).
// Run it after changing a drawing: `node tools/draw-images.mjs`; the results are committed.
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { launchChromium } from "../e2e/support/browser.mjs";

const require = createRequire(import.meta.url);
const here = (p) => new URL(p, import.meta.url).pathname;

const jost700 = readFileSync(require.resolve("@fontsource/jost/files/jost-latin-700-normal.woff2")).toString("base64");
const fontFace = `@font-face { font-family: "Jost"; font-weight: 700; src: url(data:font/woff2;base64,${jost700}) format("woff2"); }`;

const W = 1885;
const H = 287;

// One half of the rocker key. Pressed: sunk, lit blue, white legend with a glow.
// Raised: dark grey with a highlight on its upper edge, legend in blue.
function half({ x, width, pressed, label, side }) {
  const r = 34;
  const inset = pressed ? 10 : 0;
  const id = `${side}-${pressed ? "p" : "r"}`;
  const top = 22 + inset;
  const h = H - 44 - inset;
  const fill = pressed ? `url(#lit-${id})` : `url(#raised-${id})`;
  const text = pressed ? "#ffffff" : "#4fc3f7";
  const glow = pressed ? `filter="url(#glow)"` : "";
  return `
    <defs>
      <linearGradient id="lit-${id}" x1="0" y1="0" x2="0" y2="1">
        <stop offset="0" stop-color="#0093c4"/>
        <stop offset="0.55" stop-color="#29b6f6"/>
        <stop offset="1" stop-color="#4fc3f7"/>
      </linearGradient>
      <linearGradient id="raised-${id}" x1="0" y1="0" x2="0" y2="1">
        <stop offset="0" stop-color="#5a5f63"/>
        <stop offset="0.12" stop-color="#45494c"/>
        <stop offset="1" stop-color="#2c2f31"/>
      </linearGradient>
    </defs>
    <rect x="${x}" y="${top}" width="${width}" height="${h}" rx="${r}" fill="${fill}"
          stroke="${pressed ? "#8bf6ff" : "#1b1d1e"}" stroke-width="${pressed ? 4 : 3}"/>
    ${pressed
      ? `<rect x="${x + 12}" y="${top + 10}" width="${width - 24}" height="18" rx="9" fill="#000" opacity="0.22"/>`
      : `<rect x="${x + 14}" y="${top + 8}" width="${width - 28}" height="10" rx="5" fill="#ffffff" opacity="0.18"/>`}
    <text x="${x + width / 2}" y="${top + h / 2}" dy="0.36em" text-anchor="middle"
          font-family="Jost" font-weight="700" font-size="104" letter-spacing="6"
          fill="${text}" ${glow}>${label}</text>`;
}

function switchSvg(hostPressed) {
  const gap = 14;
  const frame = 12;
  const halfWidth = (W - 2 * frame - gap) / 2;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">
    <defs>
      <filter id="glow" x="-20%" y="-50%" width="140%" height="200%">
        <feGaussianBlur stdDeviation="6" result="b"/>
        <feMerge><feMergeNode in="b"/><feMergeNode in="SourceGraphic"/></feMerge>
      </filter>
      <linearGradient id="bezel" x1="0" y1="0" x2="0" y2="1">
        <stop offset="0" stop-color="#1a1c1d"/>
        <stop offset="1" stop-color="#0d0e0f"/>
      </linearGradient>
    </defs>
    <rect x="1" y="1" width="${W - 2}" height="${H - 2}" rx="46" fill="url(#bezel)" stroke="#3a3e41" stroke-width="2"/>
    ${half({ x: frame, width: halfWidth, pressed: hostPressed, label: "HOST (DAW)", side: "l" })}
    ${half({ x: frame + halfWidth + gap, width: halfWidth, pressed: !hostPressed, label: "PLAYLIST", side: "r" })}
  </svg>`;
}

function iconSvg() {
  // A dark tile with a "Q" whose tail is a waveform, in the page's blue.
  return `<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
    <rect x="8" y="8" width="240" height="240" rx="52" fill="#252525" stroke="#606f77" stroke-width="10"/>
    <circle cx="124" cy="118" r="66" fill="none" stroke="#4fc3f7" stroke-width="26"/>
    <path d="M150 160 L172 140 L186 196 L204 168 L226 190" fill="none" stroke="#ffab00"
          stroke-width="20" stroke-linecap="round" stroke-linejoin="round"/>
  </svg>`;
}

async function render(page, svg, width, height) {
  await page.setViewportSize({ width, height });
  await page.setContent(
    `<!doctype html><html><head><style>${fontFace} html,body{margin:0;background:transparent}
     .img{width:${width}px;height:${height}px} .img svg{width:100%;height:100%;display:block}</style></head>
     <body><div class="img">${svg}</div></body></html>`,
  );
  await page.evaluate(() => document.fonts.ready);
  return page.locator(".img").screenshot({ omitBackground: true });
}

// An ICO file whose images are PNGs (Vista and later, and every browser).
function ico(pngs) {
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(pngs.length, 4);
  let offset = 6 + 16 * pngs.length;
  const dir = pngs.map(({ size, png }) => {
    const e = Buffer.alloc(16);
    e.writeUInt8(size >= 256 ? 0 : size, 0);
    e.writeUInt8(size >= 256 ? 0 : size, 1);
    e.writeUInt16LE(1, 4);
    e.writeUInt16LE(32, 6);
    e.writeUInt32LE(png.length, 8);
    e.writeUInt32LE(offset, 12);
    offset += png.length;
    return e;
  });
  return Buffer.concat([header, ...dir, ...pngs.map((p) => p.png)]);
}

const browser = await launchChromium();
try {
  const page = await browser.newPage({ deviceScaleFactor: 1 });
  writeFileSync(here("../src/assets/switch_a.png"), await render(page, switchSvg(true), W, H));
  writeFileSync(here("../src/assets/switch_b.png"), await render(page, switchSvg(false), W, H));
  const sizes = [16, 20, 24, 32, 40, 48, 64, 96, 128, 256];
  const pngs = [];
  for (const size of sizes) pngs.push({ size, png: await render(page, iconSvg(), size, size) });
  writeFileSync(here("../static/favicon.ico"), ico(pngs));
} finally {
  await browser.close();
}
