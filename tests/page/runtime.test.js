// The page runtime once it stands: the keyboard map, the animation-frame
// flush layer, native events, the status line and its errors, and the small
// shared helpers.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { logHas, statusText, until, waitForStatus, usePages, waitForReady } from './harness.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const pages = usePages();
let opened;

const transform = (x) => ({ x, y: 0.015, width: 0.5, height: 0.5, rotation: 0, opacity: 1 });
const source = (id) => ({
  id, name: `Source ${id}`, kind: 'image', visible: true, preview_enabled: true, on_air_enabled: true, config: {},
  transform: transform(0.015), locked: false,
});
// Two scenes, the first with four sources (until the scene commands answer for real).
const SCENES = [
  { id: 's1', name: 'Main', sources: ['a', 'b', 'c', 'd'].map(source) },
  { id: 's2', name: 'Second', sources: [] },
];

async function readyWithScenes() {
  await pages.host.script({ get_scenes: { result: SCENES } });
  opened = await pages.open();
  await waitForReady(opened.page);
  // Records, after the page's own handler, whether a key's default action was taken away.
  await opened.page.evaluate(() => {
    window.__keys = [];
    window.addEventListener('keydown', (e) => {
      if (!['Control', 'Shift', 'Alt', 'Meta'].includes(e.key)) window.__keys.push(e.defaultPrevented);
    });
  });
  return opened.page;
}

// [focus, key, command expected or null, its arguments (subset), default prevented]
const KEYS = [
  ['body', 'F2', 'set_active_scene', { sceneId: 's2' }, true],
  ['body', 'F3', null, null, false],
  ['#marlowixBotId', 'F2', 'set_active_scene', { sceneId: 's2' }, true],
  ['body', 'Control+n', 'create_scene', { name: 'Scene 3' }, true],
  ['#marlowixBotId', 'Control+n', null, null, false],
  ['body', '1', 'set_source_activation', { sourceId: 'a', previewEnabled: true, onAirEnabled: false }, true],
  ['body', '5', null, null, false],
  ['#marlowixBotId', '1', null, null, false],
  ['#sourceKind', '1', null, null, false],
  ['#tabBtnOutput', '2', null, null, false],
  ['body', '[', null, null, false],
  ['body', 'Escape', null, null, false],
];

test('the keyboard map, key by key', async () => {
  for (const [focus, key, command, args, prevented] of KEYS) {
    const page = await readyWithScenes();
    if (focus === 'body') await page.evaluate(() => document.activeElement.blur());
    else await page.focus(focus);
    const since = (await pages.host.calls()).length;
    await page.keyboard.press(key);
    await page.waitForTimeout(250);
    // The page's own stats poll may fall into the wait: its two commands are not the key's.
    const calls = (await pages.host.calls()).slice(since)
      .filter((c) => c.name !== 'get_perf_metrics' && c.name !== 'get_stream_status');
    const label = `${key} with the focus on ${focus}`;
    if (command) {
      assert.equal(calls[0]?.name, command, label);
      for (const [k, v] of Object.entries(args)) assert.deepEqual(calls[0].args[k], v, `${label}: ${k}`);
    } else {
      assert.deepEqual(calls.map((c) => c.name), [], label);
    }
    assert.deepEqual(await page.evaluate(() => window.__keys), [prevented], `${label}: default prevented`);
    await pages.closePage();
  }
});

// [key, x after the nudge from 0.015 (snapped to the 0.02 grid)]
const NUDGES = [['ArrowRight', 0.04], ['Alt+ArrowRight', 0.02], ['Shift+ArrowRight', 0.22], ['Alt+Shift+ArrowRight', 0.02]];

test('arrows nudge the selected source by the grid step, a quarter with Alt, ten times with Shift', async () => {
  const page = await readyWithScenes();
  const ids = ['a', 'b', 'c', 'd'];
  for (let i = 0; i < NUDGES.length; i += 1) {
    const [key, x] = NUDGES[i];
    await page.click(`.card[data-src-id="${ids[i]}"] .name`);
    const since = (await pages.host.calls()).length;
    await page.keyboard.press(key);
    // The commit waits 120 ms of the page's for more nudges: the test waits for the commit, however late.
    const commitsOf = async () => (await pages.host.calls()).slice(since).filter((c) => c.name === 'update_source_transform');
    let commits = await commitsOf();
    for (let tries = 0; tries < 200 && !commits.length; tries += 1) {
      await page.waitForTimeout(50);
      commits = await commitsOf();
    }
    assert.equal(commits.length, 1, key);
    assert.equal(commits[0].args.sourceId, ids[i]);
    assert.ok(Math.abs(commits[0].args.transform.x - x) < 1e-6, `${key}: ${commits[0].args.transform.x}`);
  }
});

test('brackets reorder the selected source; Shift sends it to the back or the front', async () => {
  const page = await readyWithScenes();
  await page.click('.card[data-src-id="b"] .name');
  for (const [key, order] of [['BracketRight', ['a', 'c', 'b', 'd']], ['Shift+BracketLeft', ['b', 'a', 'c', 'd']],
    ['Shift+BracketRight', ['a', 'c', 'd', 'b']], ['BracketLeft', ['b', 'a', 'c', 'd']]]) {
    const since = (await pages.host.calls()).length;
    await page.keyboard.press(key);
    await page.waitForTimeout(250);
    const reorder = (await pages.host.calls()).slice(since).find((c) => c.name === 'reorder_sources');
    assert.deepEqual(reorder?.args, { sceneId: 's1', orderedIds: order }, key);
  }
});

test('Escape closes an open show builder', async () => {
  const page = await readyWithScenes();
  await page.click('#btnQuickStart');
  assert.equal(await page.$eval('#showBuilder', (b) => getComputedStyle(b).display), 'flex');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#showBuilder', (b) => b.classList.contains('hidden')), true);
});

test('level events and frame notices within one frame cost one write each, an unchanged level none', async () => {
  opened = await pages.open();
  const { page } = opened;
  await waitForReady(page);
  // The start-up's own preview start sets the picture's address when it is answered: that
  // answer comes first, so the writes counted below are the test's alone.
  await until(page, () => document.getElementById('logs').textContent.includes('Preview started')
    || getComputedStyle(document.getElementById('previewPlaceholder')).display === 'flex', null,
  { what: 'the start-up preview to be answered', timeout: 40000 });
  const result = await page.evaluate(async () => {
    const writes = { fill: 0, src: 0 };
    new MutationObserver((m) => { writes.fill += m.length; })
      .observe(document.getElementById('vuFill'), { attributeFilter: ['style'] });
    new MutationObserver((m) => { writes.src += m.length; })
      .observe(document.getElementById('previewImage'), { attributeFilter: ['src'] });
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const level = (v) => ({ __default__: { rms_dbfs: -20, peak_dbfs: -10, rms_normalized: v, peak_normalized: v } });
    await frame();
    window.__orvexPreviewUrl = null;
    for (let i = 1; i <= 5; i += 1) {
      window.__ORVEX_INTERNALS__.deliver('audio:levels', level(i / 10));
      window.__orvexFrame();
    }
    await frame();
    const afterLevels = { ...writes, scale: document.getElementById('vuFill').style.transform,
      shown: getComputedStyle(document.getElementById('previewImage')).display };
    // The same level again, drawn with the next picture notice, writes nothing.
    window.__ORVEX_INTERNALS__.deliver('audio:levels', level(0.5));
    window.__orvexFrame();
    await frame();
    const sameLevelWrites = writes.fill - afterLevels.fill;
    window.__orvexPreviewUrl = `${location.origin}/frame`;
    window.__ORVEX_INTERNALS__.deliver('audio:levels', level(0.9));
    // The level is drawn a moment later, and the waiting picture with it.
    const image = document.getElementById('previewImage');
    await new Promise((r) => { const poll = setInterval(() => { if (image.getAttribute('src')) { clearInterval(poll); r(); } }, 10); });
    const src = document.getElementById('previewImage').getAttribute('src');
    window.__ORVEX_INTERNALS__.deliver('audio:levels', { other: level(1).__default__ });
    const noMic = document.getElementById('vuLabel').textContent;
    return { afterLevels, sameLevelWrites, writes: { ...writes }, src, noMic };
  });
  assert.deepEqual(result.afterLevels, { fill: 1, src: 0, scale: 'scaleX(0.5)', shown: 'block' });
  assert.equal(result.sameLevelWrites, 0);
  assert.equal(result.writes.src, 1, 'one picture fetch once the address is set');
  assert.match(result.src, /\/frame\?t=\d+$/);
  assert.equal(result.noMic, 'No Mic');
  assert.ok(await logHas(page, 'Preview: first frame received'));
});

test('right after a key press the preview and the meter wait a moment, then the newest are shown', async () => {
  // The page's clock stands still between the steps, so that the moments are the page's own, not the machine's.
  opened = await pages.open({ beforeLoad: (p) => p.clock.install({ time: 1_000_000 }) });
  const { page } = opened;
  await waitForReady(page);
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  const shown = () => page.evaluate(() => [document.getElementById('previewImage').getAttribute('src'),
    document.getElementById('vuFill').style.transform]);
  const picture = (v) => page.evaluate((level) => {
    document.getElementById('previewImage').removeAttribute('src');
    window.__ORVEX_INTERNALS__.deliver('audio:levels', { __default__: { rms_dbfs: -20, peak_dbfs: -10,
      rms_normalized: level, peak_normalized: level } });
    window.__orvexFrame();
  }, v);
  const key = () => page.evaluate(() => document.activeElement.dispatchEvent(
    new KeyboardEvent('keydown', { key: 'a', bubbles: true })));
  await page.evaluate(() => { window.__orvexPreviewUrl = `${location.origin}/frame`; });

  await picture(0.1);
  await page.clock.runFor(20);
  const [first, firstFill] = await shown();
  assert.match(first ?? '', /\/frame\?t=\d+$/);
  assert.equal(firstFill, 'scaleX(0.1)');
  await key();
  await picture(0.2);
  await page.clock.runFor(100);
  assert.deepEqual(await shown(), [null, 'scaleX(0.1)'], 'held while the user types');
  await page.clock.runFor(200);
  const [src, fill] = await shown();
  assert.match(src ?? '', /\/frame\?t=\d+$/, 'drawn a quarter of a second after the last drawing');
  assert.equal(fill, 'scaleX(0.2)');
  // Once the typing is over, a picture is drawn at its next frame again.
  await page.clock.runFor(700);
  await picture(0.3);
  await page.clock.runFor(20);
  assert.match((await shown())[0] ?? '', /\/frame\?t=\d+$/);
});

// [event, payload, status text, dot lit, recording indicator shown]
const EVENTS = [
  ['stream:started', null, 'Live', true, false],
  ['stream:restarting', null, 'Reconnecting…', true, false],
  ['stream:stopped', null, 'Ready', false, false],
  ['recording:started', '/tmp/out.mkv', 'Ready', false, true],
  ['recording:stopped', null, 'Ready', false, false],
];

test('native events reach the page through the real bridge', async () => {
  opened = await pages.open();
  const { page } = opened;
  await waitForReady(page);
  await page.waitForFunction(() => document.getElementById('logs').textContent.includes('Event listeners registered'));
  // The page's one-second stats poll writes the status line too: from here on it fails and draws
  // nothing, so it never comes between an event and its look.
  await pages.host.script({ get_perf_metrics: { error: 'held for this test' } });
  await until(page, () => document.getElementById('logs').textContent.includes('held for this test'), null,
    { what: 'a poll that draws nothing' });
  for (const [event, payload, status, lit, recording] of EVENTS) {
    await pages.host.emit(event, payload);
    await until(page, (s) => document.getElementById('statusText').textContent === s, status, { what: `the status "${status}"` });
    await page.waitForTimeout(100);
    const look = await page.evaluate(() => ({
      lit: document.getElementById('liveDot').classList.contains('live'),
      recording: getComputedStyle(document.getElementById('recIndicator')).display !== 'none',
      rec: document.getElementById('btnRecord').classList.contains('recording'),
    }));
    assert.deepEqual(look, { lit, recording, rec: recording }, event);
  }
  assert.ok(await logHas(page, 'Stream restarting to apply audio settings change'));
});

test('a failed action shows its error until the next user action, whatever the polls write', async () => {
  await pages.host.script({
    create_scene: { error: 'disk is full' },
    get_stream_status: { result: { live: false, health: 'offline', dropped_frames: 0 } },
  });
  opened = await pages.open();
  const { page } = opened;
  await waitForReady(page);
  await page.click('#btnNewScene');
  await waitForStatus(page, 'Error: disk is full');
  await page.waitForTimeout(2200);  // two stats polls, each setting "Ready"
  assert.equal(await statusText(page), 'Error: disk is full');
  assert.equal(await page.$eval('#statusText', (s) => s.classList.contains('status-error')), true);
  assert.ok(await logHas(page, 'disk is full'));
  await page.keyboard.press('Shift');
  assert.equal(await statusText(page), 'Ready');
  assert.equal(await page.$eval('#statusText', (s) => s.classList.contains('status-error')), false);
});

test('streamer mode hides both panels and gives the centre the whole width', async () => {
  opened = await pages.open();
  const { page } = opened;
  await waitForReady(page);
  await page.click('#btnStreamerMode');
  const on = await page.evaluate(() => ({
    centre: document.querySelector('.center').getBoundingClientRect().width,
    icon: document.querySelector('#btnStreamerMode svg').dataset.icon,
    title: document.getElementById('btnStreamerMode').title,
  }));
  assert.deepEqual(on, { centre: 1440, icon: 'collapse', title: 'Exit Streamer Mode' });
  await page.click('#btnStreamerMode');
  assert.equal(await page.$eval('.panel-left', (p) => p.getBoundingClientRect().width), 220);
});

// The page's own helpers, taken from the shared module as shipped.
function pageFunction(name) {
  const source = readFileSync(path.join(here, '../../src-ui/modules/ui-kit.js'), 'utf8');
  const match = new RegExp(`\\n(?:export )?function ${name}\\([^]*?\\n}\\n`).exec(source);
  assert.ok(match, name);
  return new Function(`${match[0].replace(/^\s*export /, '')}; return ${name};`)();
}

test('escapeHtml escapes every markup character, the apostrophe too, and entities again', () => {
  const escapeHtml = pageFunction('escapeHtml');
  assert.equal(escapeHtml(`<b a="1">Tom & Jerry's</b>`), '&lt;b a=&quot;1&quot;&gt;Tom &amp; Jerry&#39;s&lt;/b&gt;');
  assert.equal(escapeHtml('&amp;'), '&amp;amp;');
  assert.equal(escapeHtml(42), '42');
});

test('clamp: min wins when it exceeds max', async () => {
  const { clamp } = await import('../../src-ui/modules/tables/math.js');
  assert.deepEqual([clamp(5, 0, 1), clamp(-1, 0, 1), clamp(0.5, 1, 0), clamp(-3, 1, 0)], [1, 0, 1, 1]);
  assert.ok(Number.isNaN(clamp(Number.NaN, 0, 1)));
});

test('the store: read views refuse writes, undeclared topics are refused, a listener of two topics runs once per update, a snapshot is a copy', async () => {
  opened = await pages.open();
  const { page } = opened;
  await waitForReady(page);
  const got = await page.evaluate(async () => {
    const store = await import('/modules/store.js');
    const refused = (write) => {
      try {
        write();
        return false;
      } catch (err) {
        return err instanceof TypeError;
      }
    };
    const view = store.read();
    const writes = [
      refused(() => { view.activeSceneId = 'x'; }),
      refused(() => { view.scenes.push({ id: 'x' }); }),
      refused(() => { delete view.destination.url; }),
      refused(() => { view.captureReadiness.screen = null; }),
    ];
    const runs = [];
    store.subscribe(['recordingClock', 'tab'], (s, topics) => runs.push(topics.join('+')));
    store.update(['recordingClock', 'tab'], (s) => { s.streamerModeProbe = true; });
    store.update('tab');
    // A topic that is not declared is refused, before anything is written or drawn.
    let ran = false;
    const undeclared = [
      refused(() => store.update('activeScene', (s) => { ran = true; s.activeSceneId = 'x'; })),
      refused(() => store.update(['tab', 'scene'], () => { ran = true; })),
      refused(() => store.subscribe(['tab', 'studioPreview'], () => runs.push('never'))),
    ];
    store.update('tab');
    const copy = store.snapshot();
    copy.scenes.push({ id: 'y' });
    return {
      writes, runs, undeclared, ran, same: store.read() === view, sameScenes: store.read().scenes === view.scenes,
      untouched: store.snapshot().scenes.length === copy.scenes.length - 1, probe: store.read().streamerModeProbe,
      active: store.read().activeSceneId !== 'x',
    };
  });
  assert.deepEqual(got, {
    writes: [true, true, true, true], runs: ['recordingClock+tab', 'tab', 'tab'], undeclared: [true, true, true],
    ran: false, same: true, sameScenes: true, untouched: true, probe: true, active: true,
  });
});
