// The built page in Chromium with a scripted stand-in for the native side (support/fakeNative.js):
// it records the page's native calls and relay writes and sends the events a test scripts.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { artefactDir, launchChromium, pageDir } from "./support/browser.mjs";
import { startStaticServer } from "./support/staticServer.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const fakeNative = join(here, "support", "fakeNative.js");

let server;
let browser;

before(async () => {
  server = await startStaticServer(pageDir());
  browser = await launchChromium();
  mkdirSync(artefactDir(), { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const ITEMS = [
  "Reference Mix.wav",
  "Take.01.WAV",
  "Missing one.flac",
  "Long name of a reference recording from the album.mp3",
  "Vocals up.aiff",
  "Master B.m4a",
].map((name, i) => ({ id: `id${i}`, name, duration: 187 + i * 61, isLoaded: false, file: `/refs/${name}`, exists: i !== 2 }));

async function openPage(viewport = { width: 392, height: 650 }) {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.addInitScript({ path: fakeNative });
  await page.goto(server.url);
  await page.waitForSelector("#splash.hidden", { state: "attached" });
  // The "ready" call and the relays' initial values have been answered.
  await page.waitForFunction(() => window.__fake.callsOf("system_action").some((p) => p[0] === "ready"));
  await page.waitForTimeout(50);
  return { page, errors };
}

const emit = (page, eventId, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [eventId, payload]);
const calls = (page, name) => page.evaluate((n) => window.__fake.callsOf(n), name);
const writes = (page, name) => page.evaluate((n) => window.__fake.writesOf(n), name);
const resetRecords = (page) => page.evaluate(() => window.__fake.reset());

async function fillPlaylist(page, { currentIndex = 1, loop = true } = {}) {
  await emit(page, "trackChange", {
    items: ITEMS,
    currentIndex,
    isPlaying: true,
    position: 0,
    loopStart: 0,
    loopEnabled: false,
    duration: ITEMS[currentIndex].duration,
    loopEnd: ITEMS[currentIndex].duration,
    playlistRevision: 1,
    transportRevision: 1,
    sessionId: 1,
  });
  await emit(page, "transportUpdate", {
    isPlaying: true,
    position: 65,
    loopStart: 30,
    loopEnd: 90,
    loopEnabled: loop,
    duration: ITEMS[currentIndex].duration,
  });
  await emit(page, "meterUpdate", {
    meteringMode: 0,
    host: { left: -6, right: -12, truePeakLeft: -6, truePeakRight: -12 },
    playlist: { left: -24, right: -18, truePeakLeft: -24, truePeakRight: -18 },
    left: -10,
    right: -10,
  });
  await page.waitForTimeout(100);
}

describe("layout", () => {
  test("renders every panel at the smallest and a larger size without errors", async () => {
    for (const viewport of [
      { width: 392, height: 650 },
      { width: 392, height: 610 },
      { width: 820, height: 900 },
    ]) {
      const { page, errors } = await openPage(viewport);
      await fillPlaylist(page);
      for (const id of ["playlist", "transport", "vu-meter", "lpf-panel"])
        assert.ok(await page.getByTestId(id).isVisible(), `${id} is shown`);
      // Nothing is pushed out of the window at the smallest size.
      const bottom = await page.getByTestId("lpf-panel").evaluate((e) => e.getBoundingClientRect().bottom);
      assert.ok(bottom <= viewport.height, `low-pass panel ends at ${bottom} within ${viewport.height}`);
      assert.equal(await page.evaluate(() => document.documentElement.scrollHeight), viewport.height);
      await page.screenshot({ path: join(artefactDir(), `page-${viewport.width}x${viewport.height}.png`) });
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
});

describe("playlist", () => {
  test("drag and drop reorders at once and asks the native side", async () => {
    const { page } = await openPage();
    await fillPlaylist(page, { currentIndex: 2 });
    await resetRecords(page);
    const rows = page.getByTestId("playlist-row");
    const from = await rows.nth(0).boundingBox();
    const to = await rows.nth(3).boundingBox();
    await page.mouse.move(from.x + 60, from.y + 10);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(from.x + 60, from.y + 10 + ((to.y - from.y + 4) * i) / 10);
    await page.mouse.up();
    await page.waitForTimeout(100);
    assert.deepEqual(await calls(page, "playlist_action"), [["reorder", 0, 3]]);
    const names = await page.getByTestId("row-name").allTextContents();
    assert.equal(names[3], "Reference Mix.wav");
    // The current row moved up by one, and no selection was sent by the drop.
    assert.equal(await rows.nth(1).getAttribute("data-active"), "true");
    assert.deepEqual(await writes(page, "PLAYLIST_CURRENT_INDEX_NORM"), []);
    await page.close();
  });

  test("a drop near the list's edge lands on the row under the pointer; the list holds still", async () => {
    const { page } = await openPage();
    await fillPlaylist(page, { currentIndex: 0 });
    await resetRecords(page);
    const rows = page.getByTestId("playlist-row");
    const from = await rows.nth(0).boundingBox();
    const rowHeight = (await rows.nth(1).boundingBox()).height;
    const scroller = page.getByTestId("playlist-scroll");
    const list = await scroller.boundingBox();
    const scrollTop = () => scroller.evaluate((e) => e.scrollTop);
    const before = await scrollTop();
    const edgeY = list.y + list.height - 4; // inside the list, at its bottom edge
    await page.mouse.move(from.x + 60, from.y + 10);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(from.x + 60, from.y + 10 + ((edgeY - from.y - 10) * i) / 10);
    await page.waitForTimeout(600); // held at the edge
    await page.screenshot({ path: join(artefactDir(), "page-drag-at-edge.png") });
    assert.equal(await scrollTop(), before, "the list scrolled under the pointer");
    await page.mouse.up();
    await page.waitForTimeout(100);
    // The row the pointer was over, by the list's own geometry.
    const under = Math.min(ITEMS.length - 1, Math.floor((edgeY - list.y + before) / rowHeight));
    assert.deepEqual(await calls(page, "playlist_action"), [["reorder", 0, under]]);
    await page.close();
  });

  test("a click selects through the relay; remove does not select", async () => {
    const { page } = await openPage();
    await fillPlaylist(page);
    await resetRecords(page);
    await page.getByTestId("playlist-row").nth(4).click();
    await page.getByTestId("playlist-row").nth(0).getByRole("button", { name: "Remove" }).click();
    assert.deepEqual(await writes(page, "PLAYLIST_CURRENT_INDEX_NORM"), [0.8]);
    assert.deepEqual(await calls(page, "playlist_action"), [["remove", "id0"]]);
    await page.close();
  });
});

describe("playlist scrolling", () => {
  test("a current row out of view is scrolled into the middle; only the rows in view are in the page", async () => {
    const { page } = await openPage();
    const many = Array.from({ length: 2000 }, (_, i) => ({ id: `n${i}`, name: `take ${i}.wav`, duration: 60, exists: true }));
    await emit(page, "trackChange", { items: many, currentIndex: 1200, sessionId: 2, playlistRevision: 2 });
    const scroller = page.getByTestId("playlist-scroll");
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-testid="playlist-scroll"]');
      const row = el?.querySelector('[data-index="1200"]');
      if (!row) return false;
      const a = el.getBoundingClientRect(), r = row.getBoundingClientRect();
      return r.top >= a.top && r.bottom <= a.bottom;
    }, null, { timeout: 5000 });
    assert.equal(await page.locator('[data-index="1200"]').getAttribute("data-active"), "true");
    assert.ok((await page.getByTestId("playlist-row").count()) < 40, "rows are virtualised");
    assert.ok((await scroller.evaluate((e) => e.scrollHeight)) >= 2000 * 20);
    await page.close();
  });
});

describe("window", () => {
  test("the resize grip sends at most one resizeTo per frame, never below 392 x 610", async () => {
    const { page } = await openPage();
    await resetRecords(page);
    const grip = await page.locator("#resizeHandle").boundingBox();
    const x = grip.x + 12;
    const y = grip.y + 12;
    await page.mouse.move(x, y);
    await page.mouse.down();
    // Many moves inside one frame: only the one that scheduled the frame is sent.
    await page.evaluate(
      ([x0, y0]) => {
        const el = document.getElementById("resizeHandle");
        for (let i = 1; i <= 20; i++)
          el.dispatchEvent(new PointerEvent("pointermove", { clientX: x0 + i * 5, clientY: y0 + i * 5, bubbles: true, pointerId: 1 }));
      },
      [x, y],
    );
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const first = await calls(page, "window_action");
    assert.deepEqual(first, [["resizeTo", 397, 655]]);
    // 100 px to the left of a 392 px wide window stays at 392.
    await page.mouse.move(x - 100, y + 40);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.mouse.up();
    const all = await calls(page, "window_action");
    assert.deepEqual(all.at(-1), ["resizeTo", 392, 690]);
    await page.mouse.move(x + 50, y + 50);
    await page.waitForTimeout(50);
    assert.equal((await calls(page, "window_action")).length, all.length, "nothing is sent after the pointer is up");
    await page.close();
  });
});

describe("dialogs", () => {
  test("the licences dialog lists the generated table and opens links outside the page", async () => {
    const { page } = await openPage();
    await page.getByText("Quillotron", { exact: true }).first().click();
    const dialog = page.getByTestId("license-dialog").getByRole("dialog");
    await dialog.waitFor();
    const packages = await page.getByTestId("license-row").locator("td:first-child p:first-child").allTextContents();
    for (const name of ["react", "@mui/material", "zustand", "juce-framework-frontend-mirror", "quillotron-webui"])
      assert.ok(packages.includes(name), `${name} is listed`);
    assert.ok(!packages.includes("vite"), "build tools are not listed");
    assert.ok(await dialog.getByText("Frontend Dependencies").isVisible());
    await page.screenshot({ path: join(artefactDir(), "page-licenses.png") });
    const link = dialog.getByRole("link").nth(1);
    const href = await link.getAttribute("href");
    await link.click();
    await page.waitForTimeout(50);
    assert.deepEqual(await calls(page, "open_url"), [[href]]);
    assert.equal(page.url(), server.url, "the page did not navigate");
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.close();
  });

  test("an error notification opens the error dialog with the file's name and path", async () => {
    const { page } = await openPage();
    await emit(page, "errorNotification", {
      code: 3002,
      severity: "error",
      message: "Failed to load",
      details: "",
      filePath: "/refs/broken.wav",
    });
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert.equal(await dialog.getByTestId("dialog-content").textContent(), "Failed to load\n\nFile: broken.wav\nPath: /refs/broken.wav");
    await page.close();
  });
});

describe("transport", () => {
  test("the loop range popover edits the range; its fields keep their keys", async () => {
    const { page } = await openPage();
    await fillPlaylist(page);
    await resetRecords(page);
    await page.getByTestId("loop-text").click();
    const inField = page.getByLabel("Loop In (mm:ss or sec)");
    await inField.waitFor();
    assert.equal(await inField.evaluate((e) => e === document.activeElement), true);
    await page.keyboard.press("Control+A");
    await page.keyboard.type("1:75");
    assert.equal(await inField.inputValue(), "1:75");
    await page.keyboard.press("Enter");
    await page.waitForTimeout(50);
    const duration = ITEMS[1].duration;
    const [start] = await writes(page, "LOOP_START_NORM");
    assert.ok(Math.abs(start - 135 / duration) <= 0.00005, `start ${start}`);
    assert.equal((await writes(page, "LOOP_END_NORM")).length, 1);
    assert.deepEqual(await calls(page, "system_action"), [], "keys typed in the fields are not forwarded");
    await page.close();
  });

  test("Play and the seek bar send through the relays", async () => {
    const { page } = await openPage();
    await fillPlaylist(page, { loop: false });
    await resetRecords(page);
    await page.getByRole("button", { name: "Pause" }).click();
    const bar = await page.getByRole("slider", { name: "Seek" }).locator("xpath=../..").boundingBox();
    await page.mouse.click(bar.x + bar.width / 2, bar.y + bar.height / 2);
    await page.waitForTimeout(50);
    assert.equal((await writes(page, "TRANSPORT_PLAYING")).length, 1);
    const seek = await writes(page, "TRANSPORT_SEEK_NORM");
    assert.equal(seek.length, 1);
    assert.ok(seek[0] > 0.4 && seek[0] < 0.6, `seek ${seek[0]}`);
    await page.close();
  });
});

describe("keyboard forwarding", () => {
  test("keys go to the host; repeats pass; a second press within 200 ms reaches the page", async () => {
    const { page } = await openPage();
    await resetRecords(page);
    await page.keyboard.press("Space");
    await page.keyboard.down("KeyK");
    await page.keyboard.down("KeyK"); // auto-repeat
    await page.keyboard.up("KeyK");
    await page.waitForTimeout(50);
    const forwarded = (await calls(page, "system_action")).map(([, e]) => `${e.type}:${e.code}${e.repeat ? "*" : ""}`);
    assert.deepEqual(forwarded, ["keydown:Space", "keyup:Space", "keydown:KeyK", "keydown:KeyK*", "keyup:KeyK"]);

    // The second press of a key within 200 ms is left to the page: neither forwarded nor cancelled.
    await page.evaluate(() => {
      window.__pageKeys = [];
      window.addEventListener("keydown", (e) => window.__pageKeys.push(`${e.code}:${e.defaultPrevented}`));
    });
    await resetRecords(page);
    await page.keyboard.press("KeyJ");
    await page.keyboard.press("KeyJ");
    await page.waitForTimeout(50);
    const again = (await calls(page, "system_action")).map(([, e]) => `${e.type}:${e.code}`);
    assert.deepEqual(again, ["keydown:KeyJ", "keyup:KeyJ"]);
    assert.deepEqual(await page.evaluate(() => window.__pageKeys), ["KeyJ:false"]);
    await page.close();
  });

  test("typing in a plain dialog field is forwarded and the characters do not appear", async () => {
    const { page } = await openPage();
    await page.evaluate(() => {
      // A text dialog as another module would open it.
      window.__JUCE__.backend.emitByBackend("errorNotification", JSON.stringify({ message: "x" }));
    });
    await page.getByRole("dialog").waitFor();
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.id = "plain-field";
      document.querySelector('[role="dialog"]').appendChild(input);
      input.focus();
    });
    await resetRecords(page);
    await page.keyboard.type("ab");
    assert.equal(await page.locator("#plain-field").inputValue(), "");
    assert.equal((await calls(page, "system_action")).length, 4);
    await page.close();
  });
});

describe("smoothness", () => {
  test("main-thread time with meter events every 16 ms (reported, not asserted)", async () => {
    const { page } = await openPage();
    await fillPlaylist(page);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const metric = async () => {
      const { metrics } = await cdp.send("Performance.getMetrics");
      return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
    };
    const seconds = 3;
    const before = await metric();
    await page.evaluate(
      (ms) =>
        new Promise((resolve) => {
          const t0 = performance.now();
          let i = 0;
          const timer = setInterval(() => {
            i++;
            const v = -30 + 20 * Math.sin(i / 10);
            window.__fake.emit("meterUpdate", {
              meteringMode: 0,
              host: { left: v, right: v - 3, truePeakLeft: v, truePeakRight: v - 3 },
              playlist: { left: v - 6, right: v - 9, truePeakLeft: v - 6, truePeakRight: v - 9 },
              left: v,
              right: v,
            });
            if (i % 3 === 0) window.__fake.emit("transportPositionUpdate", { position: 65 + i * 0.016, isPlaying: true, sessionId: 1 });
            if (performance.now() - t0 >= ms) {
              clearInterval(timer);
              resolve();
            }
          }, 16);
        }),
      seconds * 1000,
    );
    const afterMetrics = await metric();
    const taskMsPerS = ((afterMetrics.TaskDuration - before.TaskDuration) * 1000) / seconds;
    const scriptMsPerS = ((afterMetrics.ScriptDuration - before.ScriptDuration) * 1000) / seconds;
    const layoutMsPerS = ((afterMetrics.LayoutDuration - before.LayoutDuration) * 1000) / seconds;
    const report = { seconds, taskMsPerS, scriptMsPerS, layoutMsPerS };
    writeFileSync(join(artefactDir(), "main-thread-time.json"), `${JSON.stringify(report, null, 2)}\n`);
    console.log(`main thread: ${taskMsPerS.toFixed(1)} ms/s (script ${scriptMsPerS.toFixed(1)}, layout ${layoutMsPerS.toFixed(1)})`);
    await page.close();
  });
});

// What a user sees at the default size: checked on the rendered page, screenshots kept.
describe("the window as a user sees it", () => {
  const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const textBox = (locator) =>
    locator.evaluate((e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      const r = range.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    });

  test("while synced to the host the seek bar's track is amber", async () => {
    const { page } = await openPage();
    await fillPlaylist(page);
    await page.evaluate(() => window.__fake.setToggle("HOST_SYNC_ENABLED", true));
    await page.waitForTimeout(100);
    const track = page.getByRole("slider", { name: "Seek" }).locator("xpath=ancestor::span[contains(@class,'MuiSlider-root')]").locator(".MuiSlider-track");
    assert.equal(await track.evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(255, 171, 0)");
    await page.screenshot({ path: join(artefactDir(), "page-synced.png") });
    await page.close();
  });

  test("in Momentary mode the LKFS label and the hold reading do not overlap", async () => {
    const { page } = await openPage();
    await page.evaluate(() => window.__fake.setCombo("METERING_MODE", 2));
    await page.waitForTimeout(100);
    const column = page.getByTestId("host-column");
    const label = await textBox(column.getByText("LKFS", { exact: true }));
    const reading = await textBox(column.getByTestId("hold-reading"));
    assert.ok(!overlap(label, reading), `label ${JSON.stringify(label)} and reading ${JSON.stringify(reading)}`);
    await page.getByTestId("vu-meter").screenshot({ path: join(artefactDir(), "page-momentary.png") });
    await page.close();
  });

  test("the licences dialog reads at 392 px: no column cut, no sideways scrolling", async () => {
    const { page } = await openPage();
    await page.getByText("Quillotron", { exact: true }).first().click();
    const dialog = page.getByTestId("license-dialog").getByRole("dialog");
    await dialog.waitFor();
    const container = dialog.locator(".MuiTableContainer-root");
    const { scrollWidth, clientWidth } = await container.evaluate((e) => ({ scrollWidth: e.scrollWidth, clientWidth: e.clientWidth }));
    assert.ok(scrollWidth <= clientWidth, `table ${scrollWidth} px wide in ${clientWidth} px`);
    const cut = await dialog.locator("td, th").evaluateAll((cells) => cells.filter((c) => c.scrollWidth > c.clientWidth + 1).length);
    assert.equal(cut, 0, "cells whose text is cut");
    await page.waitForTimeout(400); // the dialog's fade
    await page.screenshot({ path: join(artefactDir(), "page-licenses-392.png") });
    await page.close();
  });

  test("the fader thumb's highlight stays inside the thumb", async () => {
    const { page } = await openPage();
    const thumb = page.getByTestId("fader-HOST_GAIN").locator(".MuiSlider-thumb");
    const { thumbWidth, left, width } = await thumb.evaluate((e) => {
      const s = getComputedStyle(e, "::before");
      return { thumbWidth: e.clientWidth, left: parseFloat(s.left), width: parseFloat(s.width) };
    });
    assert.ok(left >= 0 && left + width <= thumbWidth, `highlight ${left} + ${width} in a ${thumbWidth} px thumb`);
    await page.getByTestId("fader-HOST_GAIN").screenshot({ path: join(artefactDir(), "page-fader.png") });
    await page.close();
  });

  test("a long path without spaces wraps in the error dialog", async () => {
    const { page } = await openPage();
    const path = "/" + "very_long_folder_name_without_spaces".repeat(6) + "/take.wav";
    await emit(page, "errorNotification", { code: 1000, severity: "error", message: "File not found", details: "", filePath: path });
    const content = page.getByRole("dialog").getByTestId("dialog-content");
    await content.waitFor();
    const { scrollWidth, clientWidth } = await content.evaluate((e) => ({ scrollWidth: e.scrollWidth, clientWidth: e.clientWidth }));
    assert.ok(scrollWidth <= clientWidth, `text ${scrollWidth} px wide in ${clientWidth} px`);
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(artefactDir(), "page-error-long-path.png") });
    await page.close();
  });
});
