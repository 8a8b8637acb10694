// Start-up of the page against the real native side, its failures, the
// bridge's time-outs on a fake clock, and the log panel's cap.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  hostCallsWhen, logHas, logRows, statusText, until, waitForReady, usePages, waitForStatus,
} from './harness.js';

const pages = usePages();
let opened;

async function callsSince(before) {
  return (await pages.host.calls()).slice(before).map((c) => c.name);
}

async function wired(page, since, expected = true) {
  // A click on "+" of the scene bar runs create_scene only once the page is wired.
  await page.click('#btnNewScene');
  if (expected) await hostCallsWhen(pages.host, since, (calls) => calls.some((c) => c.name === 'create_scene'));
  else await page.waitForTimeout(300);
  return (await callsSince(since)).includes('create_scene');
}

test('start-up reads the studio in order from the real native side and ends "Ready"', async () => {
  const since = (await pages.host.calls()).length;
  opened = await pages.open();
  const { page } = opened;
  await waitForReady(page);
  await until(page, () => document.getElementById('logs').textContent.includes('Studio ready'));
  // The first preview is the last step; the polls run by then.
  await hostCallsWhen(pages.host, since, (calls) => ['start_preview', 'get_perf_metrics', 'get_stream_status']
    .every((name) => calls.some((c) => c.name === name)));
  const calls = await callsSince(since);
  // Steps one after another; the commands of one step go out together, in any order.
  const steps = [['get_settings'], ['detect_hw_encoder'], ['get_ai_sidecar_status'], ['get_scenes'],
    ['get_capture_readiness', 'list_cameras', 'list_audio_inputs', 'list_audio_outputs'],
    ['list_stream_diagnostics_files'], ['get_hotkeys'], ['get_perf_metrics', 'get_stream_status'], ['start_preview']];
  const at = steps.map((names) => names.map((name) => calls.indexOf(name)));
  assert.ok(at.flat().every((i) => i >= 0), `every start-up command was called: ${calls.join(', ')}`);
  for (let i = 1; i < at.length; i += 1) {
    assert.ok(Math.max(...at[i - 1]) < Math.min(...at[i]), `${steps[i - 1]} before ${steps[i]}: ${calls.join(', ')}`);
  }
  assert.ok(calls.indexOf('auth_status') >= 0 && calls.indexOf('auth_status') < at[0][0], 'the sign-in check starts first');
  const texts = (await logRows(page)).map((r) => r.text.replace(/^\[[^\]]*\] /, '')).reverse();
  const milestones = ['Booting ORVEX Studio UI', 'Logo loaded: ./orvexLogo.png', 'Settings loaded', 'Devices: ',
    'ORVEX shell: core.invoke=true event.listen=true', 'Event listeners registered', 'Studio ready'];
  const seen = milestones.map((m) => texts.findIndex((t) => t.startsWith(m)));
  assert.ok(seen.every((i) => i >= 0), texts.join('\n'));
  assert.deepEqual([...seen].sort((a, b) => a - b), seen, texts.join('\n'));
  // What the native side answered is on the page: its hotkeys (then every
  // action of the default list that has none, unbound), its settings.
  const hotkeys = await page.$$eval('#hotkeyRows .hotkey-cell', (cells) => cells.map((c) => [c.dataset.action, c.textContent]));
  const bindings = await page.evaluate(() => window.__ORVEX__.core.invoke('get_hotkeys', {}));
  const actions = await page.evaluate(async () => Object.keys((await import('/modules/tables/studio.js')).ACTION_LABELS));
  assert.deepEqual(hotkeys, [...bindings.map((b) => [b.action, b.accelerator || '—']),
    ...actions.filter((a) => !bindings.some((b) => b.action === a)).map((a) => [a, '—'])]);
  assert.equal(await page.inputValue('#transitionKind'), 'cut');
  assert.equal(await page.$eval('#brandLogo', (img) => getComputedStyle(img).display), 'block');
  assert.equal(await page.$eval('#brandDot', (dot) => getComputedStyle(dot).display), 'none');
  assert.ok(await wired(page, since));
});

// [what fails, scripted answer, final status, log line, wired]
const BOOT_CASES = [
  ['settings', { get_settings: { error: 'settings unreadable' } }, 'Boot Failed', 'Boot failed: settings unreadable', false],
  ['scenes', { get_scenes: { error: 'scenes unreadable' } }, 'Boot Failed', 'Boot failed: scenes unreadable', false],
  ['diagnostics file list', { list_stream_diagnostics_files: { error: 'folder gone' } }, 'Ready',
    'Diagnostics files: folder gone', true],
  ['hotkeys', { get_hotkeys: { error: 'no bindings' } }, 'Ready', 'Hotkeys: no bindings', true],
  ['AI side process status', { get_ai_sidecar_status: { error: 'sidecar broken' } }, 'Ready', null, true],
  ['devices', { list_cameras: { error: 'no v4l2' }, list_audio_inputs: { error: 'no pulse' } }, 'Ready',
    'Camera list: no v4l2', true],
  ['first preview start', { start_preview: { error: 'no pipeline' } }, 'Ready', null, true],
];

for (const [what, script, status, line, isWired] of BOOT_CASES) {
  test(`boot with a failing ${what}`, async () => {
    await pages.host.script(script);
    const since = (await pages.host.calls()).length;
    opened = await pages.open();
    const { page } = opened;
    await (status === 'Ready' ? waitForReady(page) : waitForStatus(page, status));
    if (line) {
      await until(page, (l) => document.getElementById('logs').textContent.includes(l), line, { what: line })
        .catch(() => {});
      assert.ok(await logHas(page, line), (await logRows(page)).map((r) => r.text).join('\n'));
    }
    if (what === 'AI side process status') assert.equal(await logHas(page, 'AI sidecar'), false);
    if (what === 'first preview start') {
      assert.equal(await page.$eval('#previewPlaceholder', (p) => getComputedStyle(p).display), 'flex');
    }
    if (!isWired) assert.equal(await page.$eval('#statusText', (s) => s.classList.contains('status-error')), true);
    assert.equal(await wired(page, since, isWired), isWired);
  });
}

test('without the shell bridge every command fails and the boot ends', async () => {
  opened = await pages.open({ bridge: false });
  const { page } = opened;
  await waitForStatus(page, 'Boot Failed');
  assert.ok(await logHas(page, 'Boot failed: ORVEX shell command bridge unavailable (command get_settings)'));
});

test('a command that never answers fails at exactly 10,000 ms and its late answer changes nothing', async () => {
  // The answer comes after 3 s of real time, long after the page gave up on the fake clock.
  await pages.host.script({ get_settings: { delay_ms: 3000 } });
  const since = (await pages.host.calls()).length;
  opened = await pages.open({
    beforeLoad: async (page) => {
      await page.clock.install({ time: 0 });
      await page.clock.pauseAt(1000);
    },
  });
  const { page } = opened;
  await until(page, () => document.querySelectorAll('#logs .log').length >= 2);
  // The call stands, its timer is set.
  await hostCallsWhen(pages.host, since, (calls) => calls.some((c) => c.name === 'get_settings'));
  await page.clock.runFor(9999);
  assert.equal(await logHas(page, 'Boot failed'), false);
  assert.notEqual(await statusText(page), 'Boot Failed');
  await page.clock.runFor(1);
  await waitForStatus(page, 'Boot Failed', 2000);
  assert.ok(await logHas(page, 'Boot failed: Command timed out: get_settings'));
  await page.waitForTimeout(3500);
  assert.equal(await logHas(page, 'Settings loaded'), false);
  assert.equal(await statusText(page), 'Boot Failed');
});

test('the log panel keeps the newest 80 rows, newest first', async () => {
  await pages.host.script({ get_stream_status: { error: 'status unreadable' }, create_scene: { error: 'newest' } });
  opened = await pages.open({
    beforeLoad: (page) => page.clock.install({ time: 0 }),
  });
  const { page } = opened;
  await waitForReady(page);
  // 100 stats polls, each logging its failure; the answers come in real time between the seconds.
  const pollFailures = () => page.$$eval('#logs .log', (rows) => rows.filter((r) => r.textContent.includes('Stats poll failed')).length);
  for (let i = 0; i < 100; i += 1) {
    await page.clock.runFor(1000);
    await page.waitForTimeout(15);
  }
  for (let i = 0; i < 100 && (await pollFailures()) < 80; i += 1) await page.waitForTimeout(50);
  await page.click('#btnNewScene');
  for (let i = 0; i < 100 && !(await logRows(page))[0].text.endsWith('newest'); i += 1) await page.waitForTimeout(50);
  const rows = await logRows(page);
  assert.equal(rows.length, 80);
  assert.equal(rows[0].level, 'error');
  assert.ok(rows.slice(1).every((r) => r.text.includes('] Stats poll failed: ')));
  assert.equal(rows.some((r) => r.text.includes('Booting')), false, 'the oldest rows went first');
});
