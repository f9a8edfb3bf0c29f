// The board's page in Debian's chromium, headless, through the DevTools
// protocol (playwright-core, which brings no browser of its own): the page
// loads and draws the board, the boot ends with the LED green after its
// estimated time at real-time pace and at once at full speed, a key held on
// the page is what the firmware's keyboard_scan sees, pause, step and reset
// do what they say, the waveforms and the register trace show the boot, the
// console shows a semihosting program's output and feeds it what is typed,
// and a screenshot of the page is kept.
//   BOARDEMU=... FIRMWARE=.../firmware.elf SEMIHOSTING=.../selftest.elf ARTEFACTS=dir \
//   node --test browser.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const boardemu = process.env.BOARDEMU;
const firmware = process.env.FIRMWARE;
const semihosting = process.env.SEMIHOSTING; // the GNU build's test program, where there is one
const artefacts = process.env.ARTEFACTS || tmpdir();
assert.ok(boardemu && firmware, "BOARDEMU and FIRMWARE must be set");

let server;
let url;
let profile;
let context;
let page;
const log = [];

// A fresh board for the page: boardemu started, its address read, the page
// opened on it and connected.
async function startBoard(args = [firmware]) {
  server?.kill("SIGTERM");
  server = spawn(boardemu, ["--web", "0", ...args], { stdio: ["ignore", "pipe", "pipe"] });
  server.stderr.on("data", (d) => log.push(String(d)));
  const started = server;
  url = await new Promise((resolve, reject) => {
    let out = "";
    started.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^web: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})$/m);
      if (m) resolve(m[1]);
    });
    started.on("exit", (code) => reject(new Error(`boardemu exited (${code}): ${log.join("")}`)));
  });
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById("status").textContent === "connected");
}

before(async () => {
  profile = mkdtempSync(join(tmpdir(), "tarvex-chromium-"));
  const executablePath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
  // The sandbox needs a user namespace that root does not get here.
  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
    viewport: { width: 1400, height: 900 },
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => log.push(`page error: ${e}`));
});

after(async () => {
  if (log.length) console.error(log.join(""));
  await context?.close();
  server?.kill("SIGTERM");
  if (profile) rmSync(profile, { recursive: true, force: true });
});

const text = (sel) => page.locator(sel).textContent();

test("the page loads and draws the board from the wiring table", async () => {
  await startBoard();
  assert.equal(await page.locator("#keys button").count(), 9 * 6);
  assert.equal(await page.locator("#pins tr").count(), 3 + 9 + 6);
  assert.equal(await text("#pin-PB5 td.name"), "LED green");
  assert.match(await text("#clock"), /MHz$/);
});

// Paused at reset, so that the next run is the boot from its first
// instruction and no state of the run before is mistaken for it.
const pausedAtReset = async () => {
  await page.click("#pause-btn");
  await page.click("#reset-btn");
  await page.waitForFunction(() => document.getElementById("instructions").textContent === "0");
  assert.equal(await page.locator("#led-name").getAttribute("data-colour"), "off");
};
const instructions = async () => Number((await text("#instructions")).replaceAll(",", ""));

test("at real time the boot takes its estimated time before the LED turns green", async () => {
  await pausedAtReset();
  const from = Date.now();
  await page.click("#run-btn");
  await page.waitForFunction(() => document.getElementById("led-name").dataset.colour === "green",
                             null, { timeout: 20000 });
  // The pace never runs ahead of the wall clock: the boot's 1.56 s
  // estimate cannot pass in much less.
  assert.ok(Date.now() - from >= 1300, `green after ${Date.now() - from} ms`);
  assert.ok(parseFloat(await text("#time")) >= 1.5);
});

test("the LED turns green at the end of the boot at full speed", async () => {
  await startBoard();
  await pausedAtReset();
  await page.check("input[value=full]");
  await page.click("#run-btn");
  await page.waitForFunction(() => document.body.dataset.run === "settled", null, { timeout: 20000 });
  assert.equal(await page.locator("#led-name").getAttribute("data-colour"), "green");
  assert.equal(await page.locator("#led-glow").getAttribute("fill"), "rgb(40,230,60)");
  assert.equal(await text("#stop"), "settled: idle loop in main_entry");
  // The strip: one trace per wired pin, led_green's ending high; the
  // register trace's tail has the store that lit it.
  assert.equal(await page.locator("#waves polyline").count(), 3 + 9 + 6);
  const green = await page.evaluate(() => {
    const pts = document.querySelectorAll("#waves polyline")[1].getAttribute("points").trim().split(" ");
    return pts.map((p) => Number(p.split(",")[1]));
  });
  assert.ok(green.length >= 4, `led_green has ${green.length} points`);
  assert.ok(green.at(-1) < green[0], "led_green ends higher than it began");
  assert.match(await text("#trace"), /set_output_pin\s+GPIOB\.ODR 0x00000000 -> 0x00000020/);
});

test("a key held on the page is seen by the firmware, and let go is not", async () => {
  const key = page.locator("#key-4-3");
  const scan = async () => {
    await page.evaluate(() => { document.getElementById("scan").dataset.result = "pending"; });
    await page.click("#scan-btn");
    await page.waitForFunction(() => document.getElementById("scan").dataset.result !== "pending");
    return page.locator("#scan").getAttribute("data-result");
  };
  // By keyboard: row digit, then the column's letter held.
  await page.keyboard.press("4");
  await page.keyboard.down("d");
  await page.waitForSelector("#key-4-3.seen");
  assert.equal(await scan(), "1");
  await page.keyboard.up("d");
  await page.waitForSelector("#key-4-3:not(.seen)");
  assert.equal(await scan(), "0");
  // By mouse: pressed while the button is held down.
  const box = await key.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.waitForSelector("#key-4-3.seen");
  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, "web-page.png"), fullPage: true });
  await page.mouse.up();
  await page.waitForSelector("#key-4-3:not(.seen)");
  assert.deepEqual(log.filter((l) => l.startsWith("page error")), []);
});

test("pause holds the count, step runs one instruction, reset goes back to the start", async () => {
  await startBoard();
  await page.click("#pause-btn");
  await page.waitForFunction(() => document.body.dataset.run === "paused");
  const at = await instructions();
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await instructions(), at);
  await page.click("#step-btn");
  await page.waitForFunction((n) => document.getElementById("instructions").textContent !== n,
                             (at).toLocaleString("en-US"));
  assert.equal(await instructions(), at + 1);
  await page.click("#reset-btn");
  await page.waitForFunction(() => document.getElementById("instructions").textContent === "0");
  assert.equal(await page.locator("#led-name").getAttribute("data-colour"), "off");
  assert.equal(await page.evaluate(() => document.body.dataset.run), "paused");
  await page.click("#run-btn");
  await page.waitForFunction(() => document.body.dataset.run !== "paused");
});

test("the console shows semihosting output and sends what is typed", { skip: !(semihosting && existsSync(semihosting)) }, async () => {
  await startBoard(["--args", "selftest echo", semihosting]);
  await page.check("input[value=full]");
  const shows = (want) => page.waitForFunction((w) => document.getElementById("console").textContent.includes(w), want);
  await shows("selftest on the target\n");
  await page.fill("#console-input", "hello board");
  await page.press("#console-input", "Enter");
  await shows("echo: hello board\n");
  await page.fill("#console-input", "end");
  await page.press("#console-input", "Enter");
  await shows("2 cases, 0 failed\n");
  await page.waitForFunction(() => document.body.dataset.run === "stopped");
  assert.match(await text("#stop"), /exited/);
  // A page that connects again gets what was written before.
  await page.reload();
  await shows("echo: hello board\n");
  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, "web-console.png"), fullPage: true });
  assert.deepEqual(log.filter((l) => l.startsWith("page error")), []);
});
