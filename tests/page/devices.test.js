// Device lists and capture readiness against the real native side: a private
// X server with one screen and no window, and a private PulseAudio.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import {
  hostCallsWhen, logRows, until, usePages, waitForReady,
} from './harness.js';
import { startPulse, startXvfb } from './services.js';

let xvfb;
let pulse;
const pages = usePages(async () => {
  [xvfb, pulse] = await Promise.all([startXvfb(), startPulse()]);
  return { env: { DISPLAY: xvfb.display, ...pulse.env } };
});
after(async () => {
  await xvfb?.stop();
  await pulse?.stop();
});

async function ready(options) {
  await pages.host.script({ start_preview: { error: 'preview off in this test' } });
  const { page } = await pages.open(options);
  await waitForReady(page);
  return page;
}

// Runs fn(devices, page state, arg) in the page (the page's policy forbids building functions there):
// `devices` holds the device actions, the capture readiness message of the state as it stands and
// the store's update; each field read of `state` reads the store's snapshot at that moment.
async function devices(page, fn, arg = null) {
  await page.evaluate(async () => {
    const store = await import('/modules/store.js');
    const { captureReadinessMessage } = await import('/modules/selectors.js');
    window.__devices = {
      ...(await import('/modules/actions/devices.js')),
      captureReadinessMessage: (kind) => captureReadinessMessage(store.snapshot(), kind),
      update: store.update,
    };
    window.__state = new Proxy({}, { get: (_, key) => store.snapshot()[key] });
  });
  return page.evaluate(`(${fn.toString()})(window.__devices, window.__state, ${JSON.stringify(arg)})`);
}

// The log panel keeps 80 rows: each measurement starts from an empty panel.
const clearLog = (page) => page.evaluate(() => document.getElementById('logs').replaceChildren());
const DEVICE_LINE = /^(Capture readiness|Screen list|Window list|Camera list|Audio input list|Audio output list): /;
const errorLines = async (page) => (await logRows(page)).reverse().filter((r) => r.level === 'error')
  .map((r) => r.text.replace(/^\[[^\]]*\] /, '')).filter((t) => DEVICE_LINE.test(t));
const bannerItems = (page) => page.$$eval('#permissionBanner .permission-item', (items) => items.map((i) => ({
  text: i.textContent, buttons: [...i.querySelectorAll('button')].map((b) => b.textContent),
})));

test('start-up lists the capture targets only for the builder it shows; a refresh counts the real screen; the banner names no dead control', async () => {
  const since = (await pages.host.calls()).length;
  const page = await ready();
  // A stage without content shows the builder by itself, whose cards need the targets: listed
  // once; the start-up's own device listing leaves them out.
  const listings = (await pages.host.calls()).slice(since).filter((c) => c.name === 'list_screens');
  assert.equal(listings.length, 1);
  await until(page, () => [...document.querySelectorAll('#logs > .log')]
    .filter((r) => r.textContent.includes('] Devices: ')).length >= 2, null, { what: 'both listings' });
  const startup = (await logRows(page)).filter((r) => r.text.includes('] Devices: '));
  assert.equal(startup.length, 2, startup.map((r) => r.text).join(' | '));
  assert.ok(startup.every((r) => r.level === 'ok' && /Devices: \d screens, 0 windows, \d+ cams, \d+ audio in, \d+ audio out$/.test(r.text)));
  const readiness = await devices(page, (m, state) => state.captureReadiness);
  assert.equal(readiness.screen.targets_detected, 1, 'the X server has one screen');
  assert.equal(readiness.window.ready, false, 'and no window');

  await clearLog(page);
  await devices(page, (m) => m.refreshDevices({ includeCaptureTargets: true }));
  const line = (await logRows(page)).find((r) => r.text.includes('] Devices: '));
  assert.match(line.text, /Devices: 1 screens, 0 windows, /);
  assert.equal(await devices(page, (m, state) => state.captureTargetsScanned), true);

  // Screen and window capture need no permission on this desktop: the banner says so, with no settings button.
  assert.equal(await page.$eval('#permissionBanner', (b) => b.style.display), 'block');
  assert.deepEqual(await bannerItems(page), [{
    text: 'No capturable windows detected. No system permission is needed here: open the window or game, then try again.',
    buttons: [],
  }]);
  assert.equal(await page.locator('#permissionBanner').isVisible(), true);
});

test('a refused permission offers the settings; where the desktop has none, the banner says so', async () => {
  const record = (summary) => ({
    ready: false, permission_required: true, permission_granted: false, targets_detected: 0, summary, blockers: ['b'],
  });
  await pages.host.script({
    start_preview: { error: 'preview off in this test' },
    get_capture_readiness: { result: { screen: record('Screen recording is not allowed.'), window: record('No windows <i>x</i>') } },
  });
  const { page } = await pages.open();
  await waitForReady(page);
  assert.deepEqual(await devices(page, (m, state) => state.capturePermissionDenied), { screen: true, window: true });
  assert.deepEqual(await bannerItems(page), [
    { text: 'Screen recording is not allowed. Open Settings →', buttons: ['Open Settings →'] },
    { text: 'No windows <i>x</i> Open Settings →', buttons: ['Open Settings →'] },
  ]);
  assert.equal(await page.$eval('#permissionBanner', (b) => b.textContent.includes('\u2002')), true, 'en space between');
  const since = (await pages.host.calls()).length;
  await page.click('#permissionBanner .permission-item >> nth=0 >> button');
  const calls = (await pages.host.calls()).slice(since).filter((c) => c.name === 'open_system_permission');
  assert.deepEqual(calls.map((c) => c.args), [{ permission: 'screen' }]);
  // Nothing to open for screen capture here: the button gives way to the native side's reason.
  await until(page, () => document.querySelectorAll('#permissionBanner .permission-item button').length === 1);
  const first = (await bannerItems(page))[0];
  assert.match(first.text, /^Screen recording is not allowed\. .*screen capture/i);

  const picks = await devices(page, (m) => ['Camera is blocked', 'MICROPHONE muted', 'No displays', ''].map(m.permissionOfSummary));
  assert.deepEqual(picks, ['camera', 'microphone', 'screen', 'screen']);
});

const COMMANDS = [
  ['get_capture_readiness', 'Capture readiness'], ['list_screens', 'Screen list'], ['list_windows', 'Window list'],
  ['list_cameras', 'Camera list'], ['list_audio_inputs', 'Audio input list'], ['list_audio_outputs', 'Audio output list'],
];

test('failed listings: each empties its own list, logs one line in a fixed order, and the rest are still taken', async () => {
  const page = await ready();
  // One at a time, after a refresh that filled what the machine has.
  for (const [cmd, label] of COMMANDS) {
    await pages.host.script({});
    await devices(page, (m) => {
      m.update('devices', (s) => { s.cameras = [{ id: '0', name: 'Earlier cam' }]; });
      return m.refreshDevices({ includeCaptureTargets: true });
    });
    await pages.host.script({ [cmd]: { error: `${cmd} broke` } });
    await clearLog(page);
    const after = await devices(page, async (m, state) => {
      await m.refreshDevices({ includeCaptureTargets: true });
      return {
        screens: state.screens.length, cameras: state.cameras.length, outputs: state.audioOutputs.length,
        readiness: state.captureReadiness, message: m.captureReadinessMessage('window'),
      };
    });
    assert.deepEqual(await errorLines(page), [`${label}: ${cmd} broke`], cmd);
    if (cmd === 'list_screens') assert.equal(after.screens, 0);
    else assert.equal(after.screens, 1, `${cmd}: the screen list is still taken`);
    if (cmd === 'list_cameras') assert.equal(after.cameras, 0, 'a failed camera list is empty, not the earlier one');
    if (cmd === 'list_audio_outputs') assert.equal(after.outputs, 0);
    if (cmd === 'get_capture_readiness') {
      const failed = {
        ready: false, permission_required: false, permission_granted: true, targets_detected: 0,
        summary: 'Capture readiness check failed.', blockers: ['get_capture_readiness broke'],
      };
      assert.deepEqual(after.readiness, { screen: failed, window: failed });
      assert.equal(after.message, 'get_capture_readiness broke');
      const items = await bannerItems(page);
      assert.deepEqual(items.map((i) => i.text.startsWith('Capture readiness check failed. ')), [true, true]);
    }
  }
  // All at once: the lines come in their fixed order.
  await pages.host.script(Object.fromEntries(COMMANDS.map(([cmd]) => [cmd, { error: 'x' }])));
  await clearLog(page);
  await devices(page, (m) => m.refreshDevices({ includeCaptureTargets: true }));
  assert.deepEqual(await errorLines(page), COMMANDS.map(([, label]) => `${label}: x`));
});

test('a listing that runs out of time is logged as the page\'s own failure', async () => {
  const page = await ready({ beforeLoad: (p) => p.clock.install() });
  await pages.host.script({ list_cameras: { hang: true } });
  await clearLog(page);
  const since = (await pages.host.calls()).length;
  await page.evaluate(() => {
    window.__refresh = import('/modules/actions/devices.js').then((m) => m.refreshDevices());
  });
  await hostCallsWhen(pages.host, since, (calls) => calls.some((c) => c.name === 'list_cameras'));
  await page.waitForTimeout(300);  // the other listings are answered at once
  await page.clock.fastForward(10500);
  await page.evaluate(() => window.__refresh);
  assert.deepEqual(await errorLines(page), ['Camera list: Error: Command timed out: list_cameras']);
});

test('audio outputs: one row per device in the fixed format, as text', async () => {
  const page = await ready();
  // The private PulseAudio's null sink, as the native side lists it.
  const real = await devices(page, (m, state) => ({
    outputs: state.audioOutputs,
    rows: [...document.querySelectorAll('#audioOutputList .audio-output-row')].map((r) => r.textContent),
  }));
  assert.ok(real.outputs.length >= 1, 'the null sink is listed');
  assert.deepEqual(real.rows, real.outputs.map((d) => `${d.name} — ${d.sample_rate / 1000} kHz · ${d.channels}ch`));
  // [devices, rows]
  const CASES = [
    [[{ id: 'a', name: 'Speakers', sample_rate: 44100, channels: 2 }], ['Speakers — 44.1 kHz · 2ch']],
    [[{ id: 'b', name: '<b>HDMI</b>', sample_rate: 48000, channels: 6 }, { id: 'c', name: 'USB', sample_rate: 96000, channels: 1 }],
      ['<b>HDMI</b> — 48 kHz · 6ch', 'USB — 96 kHz · 1ch']],
    [[], []],
  ];
  for (const [outputs, rows] of CASES) {
    await pages.host.script({ list_audio_outputs: { result: outputs } });
    const seen = await devices(page, async (m) => {
      await m.refreshDevices();
      const list = document.getElementById('audioOutputList');
      return {
        rows: [...list.querySelectorAll('.audio-output-row')].map((r) => r.textContent),
        text: list.textContent,
        markup: list.querySelectorAll('b').length,
        style: list.firstElementChild ? list.firstElementChild.getAttribute('style') : null,
      };
    });
    assert.deepEqual(seen.rows, rows);
    assert.equal(seen.markup, 0);
    if (!rows.length) assert.equal(seen.text, 'No output devices detected.');
    else assert.match(seen.style, /padding: 2px 0px;.*border-bottom: 1px solid rgba\(255, 255, 255, 0\.06\);.*line-height: 1\.4/);
  }
});

test('blocked capture: the status, the log line and the message of each kind', async () => {
  const page = await ready();
  const seen = await devices(page, async (m, state) => {
    const out = {};
    out.camera = m.captureReadinessMessage('camera');
    out.game = m.captureReadinessMessage('game') === m.captureReadinessMessage('window');
    out.windowMessage = m.captureReadinessMessage('window');
    const { els } = await import('/modules/ui-kit.js');
    const lastLog = () => els.logs.firstElementChild.textContent.replace(/^\[[^\]]*\] /, '');
    await m.surfaceCaptureBlocked('window', new Error('No windows were detected by the capture runtime.'));
    out.same = lastLog();
    out.status = els.statusText.textContent;
    await m.surfaceCaptureBlocked('screen', '  target gone  ');
    out.other = lastLog();
    out.screenSummary = state.captureReadiness.screen.summary;
    await m.surfaceCaptureBlocked('screen');
    out.none = lastLog();
    return out;
  });
  assert.equal(seen.camera, 'Capture readiness has not been checked yet.');
  assert.equal(seen.game, true);
  assert.equal(seen.windowMessage, 'No windows were detected by the capture runtime.');
  assert.equal(seen.same, 'No windows were detected by the capture runtime.', 'an equal failure is not repeated');
  assert.equal(seen.status, 'Capture Blocked');
  assert.match(seen.screenSummary, /^Screen capture ready\. /);
  assert.equal(seen.other, `${seen.screenSummary} target gone`);
  assert.equal(seen.none, seen.screenSummary);
});
