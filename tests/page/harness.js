// Page test harness: the real page in Debian's Chromium, served by the test
// host (the real page server, page bridge and command side on loopback).
// The harness carries the bridge's messages as WebKit's message handler does
// in the window: the page posts through `window.webkit.messageHandlers.orvex`,
// and the scripts the native side evaluates in the page are run in it.
//
// The page tests run on Node's test runner with playwright-core from the lock
// file beside them and Debian's chromium; CTest runs them all as `page_tests`,
// and their screenshots go to build/test-output/. A test reads the page
// through its store's snapshot() and calls its actions: a dynamic import() of
// a module's address inside the page yields the page's own instance. A test
// writes page state only through the store's update().
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { after, afterEach, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const outputDir = process.env.ORVEX_TEST_OUTPUT_DIR || path.resolve(here, '../../build/test-output');
const binDir = process.env.ORVEX_TEST_BIN_DIR || path.resolve(here, '../../build/tests');

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic',
];

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// Starts the test host with a private state folder; resolves once it listens.
// `env` adds variables (DISPLAY of a private X server, the PulseAudio of
// services.js); `appdata` seeds files into the state folder before start.
// `hotkeys` registers the stored hotkeys on the X server of `env.DISPLAY`; `previewFrames` lets
// the real preview's frame notices reach the page; `scriptedCamera` gives the host one camera
// that opens (no real one can run here). `captureLog` keeps everything the host
// writes (its log lines on standard output, and its standard error) for `logText()`.
export async function startHost({
  audioLevels = false, hotkeys = false, previewFrames = false, scriptedCamera = false, env = {}, appdata = {},
  captureLog = false,
} = {}) {
  const home = mkdtempSync(path.join(tmpdir(), 'orvex-page-'));
  for (const sub of ['appdata', 'data', 'cache', 'config']) mkdirSync(path.join(home, sub));
  for (const [name, text] of Object.entries(appdata)) {
    mkdirSync(path.dirname(path.join(home, 'appdata', name)), { recursive: true });
    writeFileSync(path.join(home, 'appdata', name), text);
  }
  const args = [...(audioLevels ? ['--audio-levels'] : []), ...(hotkeys ? ['--hotkeys'] : []),
    ...(previewFrames ? ['--preview-frames'] : []), ...(scriptedCamera ? ['--scripted-camera'] : [])];
  const child = spawn(path.join(binDir, 'test_helper_page_host'), args, {
    env: {
      ...process.env,
      APPDATA: path.join(home, 'appdata'),
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      NO_COLOR: '1',
      ...env,
    },
    stdio: ['pipe', 'pipe', captureLog ? 'pipe' : 'inherit'],
  });
  let logText = '';
  child.stderr?.on('data', (chunk) => { logText += chunk.toString(); });
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      if (captureLog) logText += `${line}\n`;
      const m = /^listening (\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`test host ended with ${code}`)));
    // One that cannot start at all (its binary being linked again: EACCES) fails here too.
    child.on('error', (err) => reject(new Error(`test host did not start: ${err.message}`)));
  });
  const origin = `http://127.0.0.1:${port}`;
  const post = (route, body) => fetch(`${origin}${route}`, {
    method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body ?? {}),
  });
  return {
    origin,
    home,
    script: (rules) => post('/__host/script', rules),
    emit: (event, payload) => post('/__host/emit', { event, payload }),
    calls: async () => (await fetch(`${origin}/__host/calls`)).json(),
    bridgeScript: async () => (await fetch(`${origin}/__host/bridge.js`)).text(),
    loadStarted: () => post('/__host/load-started'),
    logText: () => logText,
    async stop() {
      child.stdin.end();
      await new Promise((resolve) => child.once('exit', resolve));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Opens the studio page in a fresh context. `bridge: false` leaves the shell's
// script interface out; `beforeLoad(page)` runs before the document loads.
export async function openPage(browser, host, { bridge = true, beforeLoad } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const violations = [];
  page.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) violations.push(msg.text());
  });
  await context.exposeBinding('__orvexCspViolation', (_source, text) => violations.push(text));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__orvexCspViolation(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  let open = true;
  let pump = Promise.resolve();
  if (bridge) {
    // Messages reach the host in the order the page posted them, as over WebKit's channel.
    let posted = Promise.resolve();
    await context.exposeBinding('__orvexPost', (source, body) => {
      const address = source.frame.url();
      posted = posted.then(() => fetch(`${host.origin}/__host/message`, {
        method: 'POST', body: String(body), headers: { 'X-Page-Address': address },
      })).catch(() => {});
    });
    await page.addInitScript(() => {
      window.webkit = { messageHandlers: { orvex: { postMessage: (body) => window.__orvexPost(String(body)) } } };
    });
    await page.addInitScript({ content: await host.bridgeScript() });
    // The one reader of the host's scripts while this page is open; it has ended before the
    // next page opens, so no script meant for that page lands here.
    pump = (async () => {
      while (open) {
        let scripts;
        try {
          scripts = await (await fetch(`${host.origin}/__host/scripts`)).json();
        } catch (err) {
          return;
        }
        for (const script of scripts) {
          if (!open) return;
          await page.evaluate(script).catch(() => {});
        }
      }
    })();
  }
  if (beforeLoad) await beforeLoad(page);
  await host.loadStarted();
  await page.goto(`${host.origin}/`);
  return {
    page,
    context,
    violations,
    async close() {
      open = false;
      await pump;
      await context.close();
    },
  };
}

export const statusText = (page) => page.locator('#statusText').textContent();

// Polls from outside the page, so that it works whatever the page's clock does.
export async function until(page, fn, arg, { timeout = 15000, what = 'the condition' } = {}) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await page.evaluate(fn, arg).catch(() => false)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The host's calls from index `from` on, once `done(calls)` holds for them
// (or the time is up: the caller's assertion then says what came).
export async function hostCallsWhen(host, from, done, { timeout = 15000 } = {}) {
  const end = Date.now() + timeout;
  let calls = (await host.calls()).slice(from);
  while (!done(calls) && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 50));
    calls = (await host.calls()).slice(from);
  }
  return calls;
}

// The start-up has ended "Ready" (the markup's own status text is "Ready" too, so the log decides).
// Waits for "Ready". A studio without programme content opens the Quick Start
// builder by itself; unless `keepBuilder`, it is then closed as a user would
// (Escape), so that the controls under it can be used.
export async function waitForReady(page, timeout = 30000, { keepBuilder = false } = {}) {
  try {
    await until(page, () => document.getElementById('statusText').textContent === 'Ready'
      && document.getElementById('logs').textContent.includes('Studio ready'), null, { timeout, what: 'the start-up' });
  } catch (err) {
    const status = await page.$eval('#statusText', (e) => e.textContent).catch(() => '?');
    const rows = (await logRows(page).catch(() => [])).slice(0, 6).map((r) => r.text).join(' | ');
    throw new Error(`${err.message}; the status reads "${status}"; the newest log rows: ${rows}`);
  }
  if (keepBuilder) return;
  if (await page.locator('#showBuilder').evaluate((el) => !el.classList.contains('hidden'))) {
    await page.keyboard.press('Escape');
    await until(page, () => document.getElementById('showBuilder').classList.contains('hidden'), null,
      { what: 'the builder to close' });
  }
}

export async function waitForStatus(page, text, timeout = 30000) {
  await until(page, (t) => document.getElementById('statusText').textContent === t, text,
    { timeout, what: `the status "${text}"` });
}

// The log panel's rows, newest first, as {level, text}.
export function logRows(page) {
  return page.$$eval('#logs > .log', (rows) => rows.map((r) => ({ level: r.dataset.level, text: r.textContent })));
}

// The newest log row whose text holds `fragment`; other rows may come after it at any time.
export async function logRowWith(page, fragment) {
  return (await logRows(page)).find((r) => r.text.includes(fragment));
}

export async function logHas(page, fragment) {
  return (await logRows(page)).some((r) => r.text.includes(fragment));
}

// One browser and one test host for a test file; each test opens its pages through `open`.
// `hostOptions` (the options of `startHost`, or an async function giving them, run
// first in `before`, for a file that starts services of its own) shapes the host.
// After every test the scripted answers are cleared, and the page it opened is closed once it
// is known to have met no content security policy violation.
export function usePages(hostOptions = {}) {
  const pages = {
    browser: null,
    host: null,
    opened: null,
    async open(options) {
      pages.opened = await openPage(pages.browser, pages.host, options);
      return pages.opened;
    },
    async closePage() {
      const opened = pages.opened;
      pages.opened = null;
      if (!opened) return;
      await opened.close();
      assert.deepEqual(opened.violations, [], 'no content security policy violations');
    },
  };
  before(async () => {
    const options = typeof hostOptions === 'function' ? await hostOptions() : hostOptions;
    [pages.browser, pages.host] = await Promise.all([launchBrowser(), startHost(options)]);
  });
  after(async () => {
    await pages.browser?.close();
    await pages.host?.stop();
  });
  afterEach(async () => {
    await pages.host.script({});
    await pages.closePage();
  });
  return pages;
}
