// Playwright gives each launch a fresh profile in a temporary folder.
// Launches the system's Chromium (found on PATH, or CHROMIUM_PATH) through playwright-core.
import { accessSync, constants } from "node:fs";
import { delimiter, join, resolve } from "node:path";
import { chromium } from "playwright-core";

export function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // next
      }
    }
  }
  throw new Error("No Chromium found on PATH (install Debian's chromium or set CHROMIUM_PATH)");
}

export async function launchChromium() {
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  // Chromium refuses to start as root with its sandbox.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: findChromium(), headless: true, args, chromiumSandbox: false });
}

/** The built page: QL3_PAGE_DIR, else the front end's own output folder. */
export const pageDir = () => resolve(process.env.QL3_PAGE_DIR ?? new URL("../../public", import.meta.url).pathname);

/** Where screenshots go: QL3_ARTEFACT_DIR, else the front end's test-results folder. */
export const artefactDir = () =>
  resolve(process.env.QL3_ARTEFACT_DIR ?? new URL("../../test-results", import.meta.url).pathname);
