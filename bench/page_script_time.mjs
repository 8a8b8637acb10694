// The studio page's script time per second of wall time, in Chromium against
// the test host (the real page server, bridge and command side): at rest, and
// while "audio:levels" arrives every 33 ms and the preview refreshes 15 times a
// second (the frame hook evaluated as the native preview forwarder does).
// Run after a build and `npm ci` in tests/page: node bench/page_script_time.mjs
import { launchBrowser, openPage, startHost, waitForReady } from '../tests/page/harness.js';

const SECONDS = Number(process.env.ORVEX_BENCH_SECONDS || 10);
const host = await startHost();
const browser = await launchBrowser();
const opened = await openPage(browser, host);
const { page } = opened;
await waitForReady(page);
await page.evaluate((origin) => { window.__orvexPreviewUrl = `${origin}/frame`; }, host.origin);
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
const scriptSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics
  .find((m) => m.name === 'ScriptDuration').value;

async function measure(withEvents) {
  const timers = [];
  if (withEvents) {
    let t = 0;
    timers.push(setInterval(() => {
      t += 1;
      const db = -30 + 10 * Math.sin(t / 5);
      const lin = 10 ** (db / 20);
      host.emit('audio:levels', {
        __default__: { rms_dbfs: db, peak_dbfs: db + 6, rms_normalized: lin, peak_normalized: Math.min(1, lin * 2) },
      }).catch(() => {});
    }, 33));
    timers.push(setInterval(() => {
      page.evaluate('window.__orvexFrame&&window.__orvexFrame()').catch(() => {});
    }, 1000 / 15));
  }
  const start = await scriptSeconds();
  const began = performance.now();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const used = (await scriptSeconds()) - start;
  const wall = (performance.now() - began) / 1000;
  timers.forEach(clearInterval);
  return (used / wall) * 1000;
}

const rest = await measure(false);
const busy = await measure(true);
const line = (label, msPerSecond) => console.log(
  `${label.padEnd(52)} ${msPerSecond.toFixed(2).padStart(7)} ms/s  (${(msPerSecond / 10).toFixed(2)}% of one core)`);
line('page script time at rest (stats poll every 1 s)', rest);
line('with audio:levels every 33 ms and preview at 15/s', busy);
line('the events alone', busy - rest);
await opened.close();
await browser.close();
await host.stop();
