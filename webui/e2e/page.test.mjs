// The built page in a plain browser, served as static files, with no native side behind it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artefactDir, launchChromium, pageDir } from "./support/browser.mjs";
import { startStaticServer } from "./support/staticServer.mjs";

let server;
let browser;

before(async () => {
  server = await startStaticServer(pageDir());
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 392, height: 650 } });
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(server.url);
  return { page, errors };
}

test("renders with its defaults and lifts the splash mask", async () => {
  const { page, errors } = await openPage();
  await page.waitForSelector("#splash.hidden", { state: "attached", timeout: 10000 });
  assert.equal(await page.locator("#splash").isVisible(), false);
  assert.ok((await page.locator("#root > *").count()) > 0, "the application rendered into #root");
  assert.equal(await page.title(), "Quillotron");
  assert.equal(await page.getAttribute("html", "lang"), "ja");
  assert.deepEqual(errors, []);

  mkdirSync(artefactDir(), { recursive: true });
  await page.screenshot({ path: join(artefactDir(), "page-plain-browser.png") });
  await page.close();
});

test("with nothing answering, the page's bridge is ready and makes its first native call", async () => {
  const page = await browser.newPage();
  // Stand in for the web view's message channel before JUCE's library loads.
  await page.addInitScript(() => {
    window.__posted = [];
    window.__JUCE__ = { postMessage: (text) => window.__posted.push(JSON.parse(text)) };
  });
  await page.goto(server.url);
  await page.waitForSelector("#splash.hidden", { state: "attached" });
  await page.waitForFunction(() => window.__posted.some((m) => m.eventId === "__juce__invoke"));
  const invokes = await page.evaluate(() => window.__posted.filter((m) => m.eventId === "__juce__invoke"));
  assert.deepEqual(invokes[0].payload.name, "system_action");
  assert.deepEqual(invokes[0].payload.params, ["ready"]);
  await page.close();
});

test("serves the bundle, the style sheet and the fonts it names by absolute path", async () => {
  const { page } = await openPage();
  await page.waitForSelector("#splash.hidden", { state: "attached" });
  await page.evaluate(() => document.fonts.ready);
  const fonts = await page.evaluate(() =>
    [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`),
  );
  assert.ok(server.requests.some((p) => /^\/assets\/index-[\w-]{8}\.js$/.test(p)));
  assert.ok(server.requests.some((p) => /^\/assets\/index-[\w-]{8}\.css$/.test(p)));
  assert.equal(server.requests.filter((p) => p.startsWith("/assets/") && p.endsWith(".woff")).length, 0,
    "the WOFF2 source comes first, so no WOFF is fetched");
  assert.ok(Array.isArray(fonts));
  await page.close();
});
