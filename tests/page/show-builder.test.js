// The show builder against the real native side under a private X server and
// PulseAudio: each preset's scene read back with get_scenes, the device
// warnings, opening and closing, and an application's failures.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, test } from 'node:test';
import { logHas, logRows, until, usePages, waitForReady } from './harness.js';
import { endChild, startPulse, startXvfb } from './services.js';

let xvfb;
let pulse;
let guestWindow;
const pages = usePages(async () => {
  [xvfb, pulse] = await Promise.all([startXvfb(), startPulse()]);
  // One real window on the private display, for the presets that capture a window.
  guestWindow = spawn('xmessage', ['-display', xvfb.display, '-name', 'guest', 'Guest feed'], { stdio: 'ignore' });
  return { env: { ...xvfb.env, ...pulse.env }, scriptedCamera: true };
});
after(async () => {
  if (guestWindow) await endChild(guestWindow);
  await Promise.all([xvfb?.stop(), pulse?.stop()]);
});

// A camera cannot run here: the host's scripted camera (index 0) stands in, listed as this.
const CAMERA = { id: '0', name: 'Test Cam', resolutions: [[1920, 1080], [1280, 720], [640, 480]] };
// Whether the preview is started is what matters here, not the preview itself (the canvas's
// own tests run it): its start answers the preview address at once.
const PREVIEW = { start_preview: { result: 'http://orvex-preview.localhost/frame' } };
const NO_DEVICES = { ...PREVIEW, list_screens: { result: [] }, list_windows: { result: [] }, list_cameras: { result: [] },
  list_audio_inputs: { result: [] } };

const W = '#ffffff';
const G = '#B2FF59';
// [name, kind, [x, y, w, h] or null, what it holds: a text config, 'screen', 'window', 'camera' or an audio preset]
const FULL = {
  solo: ['Solo Stream', [
    ['Host Camera', 'camera', [0.12, 0.08, 0.76, 0.84], 'camera'],
    ['Show Title', 'text', [0.05, 0.04, 0.36, 0.1], ['Solo Stream', 30, G]],
    ['Host Mic', 'audio_input', null, 'voice_clean']]],
  screen_demo: ['Screen Demo', [
    ['Desktop', 'screen', [0, 0, 1, 1], 'screen'],
    ['Presenter Cam', 'camera', [0.72, 0.64, 0.22, 0.28], 'camera'],
    ['Segment Title', 'text', [0.04, 0.04, 0.32, 0.08], ['Screen Demo', 28, G]],
    ['Presenter Mic', 'audio_input', null, 'voice_clean']]],
  gameplay: ['Gameplay', [
    ['Game Capture', 'window', [0, 0, 1, 1], 'window'],
    ['Cam PiP', 'camera', [0.72, 0.66, 0.26, 0.28], 'camera'],
    ['Stream Title', 'text', [0.04, 0.03, 0.32, 0.08], ['Gameplay', 26, G]],
    ['Game Audio', 'audio_input', null, 'game_audio']]],
  webinar: ['Webinar', [
    ['Slides / Content', 'screen', [0, 0, 1, 1], 'screen'],
    ['Presenter Cam', 'camera', [0.01, 0.68, 0.22, 0.28], 'camera'],
    ['Webinar Title', 'text', [0.04, 0.04, 0.36, 0.08], ['Webinar', 26, G]],
    ['Presenter Mic', 'audio_input', null, 'voice_clean']]],
  interview: ['Interview', [
    ['Show Header', 'text', [0.05, 0.04, 0.28, 0.08], ['Interview', 28, G]],
    ['Host Camera', 'camera', [0.05, 0.18, 0.38, 0.68], 'camera'],
    ['Guest Feed', 'window', [0.45, 0.18, 0.5, 0.68], 'window'],
    ['Conversation Mic', 'audio_input', null, 'broadcast_punch']]],
  brb: ['BRB', [
    ['BRB Title', 'text', [0.16, 0.28, 0.68, 0.16], ['Be Right Back', 64, G]],
    ['BRB Detail', 'text', [0.18, 0.5, 0.64, 0.12],
      ['Stream resumes shortly. Keep this scene live instead of a black frame.', 26, W]]]],
};
const EMPTY = {
  solo: ['Solo Stream', [
    ['Camera Placeholder', 'text', [0.11, 0.22, 0.78, 0.38],
      ['Camera not detected. Add a camera or swap this layer.', 40, W]],
    ['Show Title', 'text', [0.05, 0.04, 0.36, 0.1], ['Solo Stream', 30, G]]]],
  screen_demo: ['Screen Demo', [
    ['Screen Placeholder', 'text', [0.12, 0.22, 0.76, 0.34],
      ['No screen source detected. Pick a screen target to start the demo.', 34, W]],
    ['Segment Title', 'text', [0.04, 0.04, 0.32, 0.08], ['Screen Demo', 28, G]]]],
  gameplay: ['Gameplay', [
    ['Game Capture Placeholder', 'text', [0.1, 0.22, 0.8, 0.34],
      ['No window or screen source detected. Pick a capture target to start gameplay.', 32, W]],
    ['Stream Title', 'text', [0.04, 0.03, 0.32, 0.08], ['Gameplay', 26, G]]]],
  webinar: ['Webinar', [
    ['Content Placeholder', 'text', [0.12, 0.22, 0.76, 0.34], ['Add a screen source for your slides or content.', 34, W]],
    ['Webinar Title', 'text', [0.04, 0.04, 0.36, 0.08], ['Webinar', 26, G]]]],
  interview: ['Interview', [
    ['Show Header', 'text', [0.05, 0.04, 0.28, 0.08], ['Interview', 28, G]],
    ['Host Placeholder', 'text', [0.08, 0.32, 0.3, 0.2], ['Host camera', 34, W]],
    ['Guest Placeholder', 'text', [0.53, 0.32, 0.28, 0.2], ['Guest feed placeholder', 34, W]]]],
};

// The sound each audio preset gives a microphone layer, as stored.
const AUDIO_PRESETS = {
  voice_clean: { gain_db: 4, sync_offset_ms: 0, compressor: true, limiter: true, noise_gate_db: -42 },
  broadcast_punch: { gain_db: 6, sync_offset_ms: 0, compressor: true, limiter: true, noise_gate_db: -36 },
  game_audio: { gain_db: 0, sync_offset_ms: 0, compressor: false, limiter: true, noise_gate_db: -50 },
};

const builderShown = (page) => page.locator('#showBuilder').evaluate((el) => !el.classList.contains('hidden'));

async function openBuilder(page) {
  if (!(await builderShown(page))) await page.click('#btnQuickStart');
}

test('a first launch (one empty scene) opens the builder by itself; closing it keeps it closed', async () => {
  const opened = await pages.open();
  await waitForReady(opened.page, 30000, { keepBuilder: true });
  assert.equal(await builderShown(opened.page), true);
  await opened.page.keyboard.press('Escape');
  await invokeIn(opened.page, 'get_scenes');
  assert.equal(await builderShown(opened.page), false);
  await opened.page.evaluate(async () => (await import('/modules/actions/scenes.js')).refreshScenes());
  assert.equal(await builderShown(opened.page), false, 'dismissed for the rest of the page\'s life');
});

const cardHints = (page) => page.$$eval('.preset-card .preset-hint li', (items) => items.map((li) => li.textContent));
const listings = async (since) => (await pages.host.calls()).slice(since).filter((c) => c.name === 'list_screens').length;

test('opened, the builder lists the capture targets itself; a preset replaces the studio\'s one empty scene', async () => {
  const { page } = await pages.open();
  await waitForReady(page, 30000, { keepBuilder: true });
  await until(page, async () => (await import('/modules/store.js')).snapshot().captureTargetsScanned, null,
    { what: 'the targets listed for the builder shown by itself' });
  const screens = await page.evaluate(async () => (await import('/modules/store.js')).snapshot().screens.length);
  assert.ok(screens > 0, 'the private display is listed');
  assert.ok((await cardHints(page)).every((h) => !h.includes('not yet scanned')), (await cardHints(page)).join(' | '));
  // Each opening lists them again.
  await page.keyboard.press('Escape');
  const since = (await pages.host.calls()).length;
  await page.click('#btnQuickStart');
  await until(page, async () => (await import('/modules/store.js')).snapshot().builderTargetScan === 'done', null,
    { what: 'the listing of the second opening' });
  assert.equal(await listings(since), 1);

  const [empty] = await invokeIn(page, 'get_scenes');
  assert.deepEqual(empty.sources, []);
  const brb = await applyByClick(page, 'brb', 'BRB');
  assert.deepEqual((await invokeIn(page, 'get_scenes')).map((x) => x.id), [brb.id], 'the empty scene is gone');
  // A scene with sources is never replaced.
  const second = await applyByClick(page, 'brb', 'BRB');
  assert.deepEqual((await invokeIn(page, 'get_scenes')).map((x) => x.id), [brb.id, second.id]);
});

async function readyPage() {
  const opened = await pages.open();
  await waitForReady(opened.page);
  return opened.page;
}

const invokeIn = (page, cmd, args) => page.evaluate(async ([c, a]) => (await import('/modules/bridge.js')).invoke(c, a),
  [cmd, args]);

// Opens the builder, clicks the card and waits for the scene to be ready; answers the new scene as stored.
async function applyByClick(page, preset, sceneName) {
  const before = (await invokeIn(page, 'get_scenes')).map((s) => s.id);
  const ready = `Starter scene ready: ${sceneName}`;
  const count = (await logRows(page)).filter((r) => r.text.endsWith(ready)).length;
  await openBuilder(page);
  await page.click(`.preset-card[data-preset="${preset}"]`);
  try {
    await until(page, ([text, n]) => [...document.querySelectorAll('#logs > .log')]
      .filter((r) => r.textContent.endsWith(text)).length > n, [ready, count], { what: `the ${preset} scene`, timeout: 30000 });
  } catch (err) {
    const last = (await logRows(page)).slice(0, 8).map((r) => r.text).join(' | ');
    throw new Error(`${err.message}; the page's last log rows: ${last}`);
  }
  const scenes = await invokeIn(page, 'get_scenes');
  const added = scenes.filter((s) => !before.includes(s.id));
  assert.equal(added.length, 1, `${preset}: one new scene`);
  return added[0];
}

function checkScene(preset, scene, [sceneName, rows], devices) {
  assert.equal(scene.name, sceneName, preset);
  assert.deepEqual(scene.sources.map((s) => [s.name, s.kind]), rows.map((r) => [r[0], r[1]]), `${preset}: layers`);
  rows.forEach(([name, , box, holds], i) => {
    const s = scene.sources[i];
    const where = `${preset}/${name}`;
    if (box) {
      const got = [s.transform.x, s.transform.y, s.transform.width, s.transform.height];
      got.forEach((v, k) => assert.ok(Math.abs(v - box[k]) < 1e-6, `${where}: transform ${got} is ${box}`));
      assert.equal(s.transform.rotation, 0, where);
      assert.equal(s.transform.opacity, 1, where);
    } else {
      assert.deepEqual(s.transform, { x: 0, y: 0, width: 1, height: 1, rotation: 0, opacity: 1 }, `${where}: untouched`);
    }
    if (Array.isArray(holds)) assert.deepEqual(s.config, { text: holds[0], size: holds[1], color: holds[2] }, where);
    else if (holds === 'screen') assert.equal(s.config.targetId, devices.screen, where);
    else if (holds === 'window') assert.equal(s.config.targetId, devices.window, where);
    else if (holds === 'camera') assert.equal(s.config.deviceId, CAMERA.id, where);
    else {
      const sound = AUDIO_PRESETS[holds];
      assert.ok(sound, `${where}: the audio preset ${holds} is one the test knows`);
      assert.equal(s.audio.device_id, devices.mic, where);
      assert.deepEqual({ gain_db: s.audio.gain_db, sync_offset_ms: s.audio.sync_offset_ms,
        compressor: s.audio.filters.compressor, limiter: s.audio.filters.limiter,
        noise_gate_db: s.audio.filters.noise_gate_db }, sound, `${where}: the ${holds} sound`);
    }
  });
}

async function devicesOf(page) {
  return page.evaluate(async () => {
    const state = (await import('/modules/store.js')).snapshot();
    return { screen: state.screens[0]?.id, window: state.windows[0]?.id, mic: state.audioInputs[0]?.id };
  });
}

test('every preset builds its scene with the devices of the machine, and placeholders without them', async () => {
  await pages.host.script({ ...PREVIEW, list_cameras: { result: [CAMERA] } });
  let page = await readyPage();
  for (const [preset, plan] of Object.entries(FULL)) {
    const scene = await applyByClick(page, preset, plan[0]);
    const devices = await devicesOf(page);
    assert.ok(devices.screen && devices.window && devices.mic, `real screen, window and audio input listed: ${JSON.stringify(devices)}`);
    checkScene(preset, scene, plan, devices);
    const picked = await page.evaluate(async () => {
      const state = (await import('/modules/store.js')).snapshot();
      return [state.activeSceneId, state.selectedSourceName, state.selectedSourceIds.length, state.chosenPreset];
    });
    assert.deepEqual(picked, [scene.id, plan[1][0][0], 1, preset], `${preset}: active, first visual layer selected, remembered`);
    assert.equal((await invokeIn(page, 'get_settings')).chosen_preset, preset);
  }
  await pages.closePage();

  await pages.host.script(NO_DEVICES);
  page = await readyPage();
  for (const [preset, plan] of Object.entries(EMPTY)) {
    checkScene(preset, await applyByClick(page, preset, plan[0]), plan, await devicesOf(page));
  }
  // The same preset again builds another scene of that name.
  const brbs = async () => (await invokeIn(page, 'get_scenes')).filter((s) => s.name === 'BRB').length;
  const before = await brbs();
  await applyByClick(page, 'brb', 'BRB');
  assert.equal(await brbs(), before + 1);
});

test('a preset starts the preview only when it is not running', async () => {
  await pages.host.script(NO_DEVICES);
  const page = await readyPage();
  await until(page, async () => (await import('/modules/store.js')).snapshot().previewOn, null, { what: 'the preview' });
  let since = (await pages.host.calls()).length;
  await applyByClick(page, 'brb', 'BRB');
  assert.ok(!(await pages.host.calls()).slice(since).some((c) => c.name === 'start_preview'), 'running: not started again');
  await page.evaluate(async () => (await import('/modules/actions/canvas.js')).stopPreview());
  since = (await pages.host.calls()).length;
  await applyByClick(page, 'brb', 'BRB');
  assert.ok((await pages.host.calls()).slice(since).some((c) => c.name === 'start_preview'), 'stopped: started');
});

// [devices laid into the page, preset, warnings]
const CAM = [{ id: '0' }];
const MIC = [{ id: 'mic' }];
const BLOCKED = { screen: { permission_required: true, permission_granted: false }, window: null };
const WARNINGS = [
  [{}, 'solo', []],
  [{ cameras: CAM }, 'screen_demo', ['Screen targets not yet scanned.']],
  [{ cameras: CAM }, 'gameplay', ['Capture targets not yet scanned.']],
  [{ cameras: CAM }, 'interview', ['Window targets not yet scanned.']],
  [{ audioInputs: MIC, captureTargetsScanned: true }, 'solo',
    ['No camera detected — a placeholder will be used.']],
  [{ captureTargetsScanned: true }, 'solo',
    ['No camera detected — a placeholder will be used.', 'No mic detected — audio layer will be skipped.']],
  [{ captureTargetsScanned: true }, 'webinar',
    ['No screen targets found — a placeholder will be used.', 'No camera detected — presenter PiP will be skipped.']],
  [{ captureTargetsScanned: true }, 'gameplay', ['No window or screen targets found — a placeholder will be used.']],
  [{ captureTargetsScanned: true, screens: [{ id: 'display:1' }] }, 'gameplay', []],
  [{ captureTargetsScanned: true, cameras: CAM }, 'interview',
    ['No window targets found — guest slot will use a placeholder.']],
  [{ captureTargetsScanned: true }, 'brb', []],
  ...['screen_demo', 'webinar', 'gameplay'].map((p) => [{ captureTargetsScanned: true, cameras: CAM, captureReadiness: BLOCKED },
    p, ['Screen capture permission needed.']]),
  [{ captureTargetsScanned: true, cameras: CAM, audioInputs: MIC, windows: [{ id: 'window:1' }], captureReadiness: BLOCKED },
    'interview', []],
  [{ captureTargetsScanned: true, cameras: CAM, audioInputs: MIC, captureReadiness: BLOCKED }, 'solo', []],
];

const layDevices = (page, devices) => page.evaluate(async (d) => {
  (await import('/modules/store.js')).update('devices', (state) => {
    Object.assign(state, { screens: [], windows: [], cameras: [], audioInputs: [], captureTargetsScanned: false,
      captureReadiness: { screen: null, window: null } }, d);
  });
}, devices);

// The builder's own listing, started when it opens, has answered.
const scanSettled = (page) => until(page, async () => (await import('/modules/store.js')).snapshot().builderTargetScan
  !== 'running', null, { what: 'the builder\'s listing' });

test('the cards warn beforehand of missing devices and say which layers are stored only', async () => {
  await pages.host.script(NO_DEVICES);
  const page = await readyPage();
  // A listing of the builder shown at the start would overwrite the devices laid here.
  await scanSettled(page);
  for (const [devices, preset, expected] of WARNINGS) {
    await layDevices(page, devices);
    const got = await page.evaluate(async (p) => (await import('/modules/selectors.js')).presetReadiness((await import('/modules/store.js')).snapshot(), p), preset);
    assert.deepEqual(got, expected, `${preset} with ${JSON.stringify(devices)}`);
  }
  // The drawn cards, from the listing of the opening (the host has no devices): warnings last, in the
  // warning list; the text layers named as stored only.
  await openBuilder(page);
  await scanSettled(page);
  const cards = await page.$$eval('.preset-card', (list) => list.map((c) => ({
    id: c.dataset.preset,
    warn: c.classList.contains('preset-warn'),
    last: c.lastElementChild.className,
    hints: [...c.querySelectorAll('.preset-hint li')].map((li) => li.textContent),
    stored: c.querySelector('.preset-stored')?.textContent || '',
  })));
  const solo = cards.find((c) => c.id === 'solo');
  assert.deepEqual([solo.warn, solo.last, solo.hints.length], [true, 'preset-hint', 2]);
  const brb = cards.find((c) => c.id === 'brb');
  assert.deepEqual([brb.warn, brb.hints], [false, []]);
  assert.match(brb.stored, /Stored only.*BRB Title, BRB Detail/);
  assert.match(solo.stored, /Camera Placeholder, Show Title/);
  assert.equal(await page.locator('.preset-card[data-preset="solo"] .preset-hint li').count(), 2);
  // Once the devices are back, the next opening lists them and the list goes.
  await pages.host.script({ ...NO_DEVICES, list_cameras: { result: [CAMERA] }, list_audio_inputs: { result: MIC } });
  await page.keyboard.press('Escape');
  await page.click('#btnQuickStart');
  await scanSettled(page);
  assert.equal(await page.locator('.preset-card[data-preset="solo"] .preset-hint').count(), 0);
});

test('the builder opens and closes by its controls, the backdrop and Escape, and shows by itself only without picture', async () => {
  await pages.host.script(NO_DEVICES);
  const page = await readyPage();
  const builderState = () => page.evaluate(async () => (await import('/modules/store.js')).snapshot().builderDismissed);
  await page.evaluate(async () => (await import('/modules/actions/show-builder.js')).toggleShowBuilder(false));
  await page.click('#btnQuickStart');
  assert.equal(await builderShown(page), true);
  assert.equal(await page.textContent('#btnQuickStart'), 'Hide Builder');
  await page.click('.show-builder-panel', { position: { x: 5, y: 5 } });
  assert.equal(await builderShown(page), true, 'a click on the panel keeps it');
  await page.mouse.click(5, 5);
  assert.equal(await builderShown(page), false, 'a click on the backdrop closes it');
  assert.equal(await page.textContent('#btnQuickStart'), 'Quick Start');
  await page.click('#btnQuickStart');
  await page.click('#btnHideBuilder');
  assert.equal(await builderShown(page), false);
  await page.click('#btnQuickStart');
  await page.keyboard.press('Escape');
  assert.equal(await builderShown(page), false);
  assert.equal(await builderState(), true);
  await page.click('#btnQuickStart');
  assert.equal(await builderState(), false);
  await page.click('#btnHideBuilder');

  // Shown by itself: not while dismissed; with no scene; with scenes whose only layers are text (never drawn).
  const text = { kind: 'text', visible: true, on_air_enabled: true };
  const CASES = [
    [true, [], false],
    [false, [], true],
    [true, [{ sources: [text] }], false],
    [false, [{ sources: [text] }], true],
    [false, [{ sources: [{ ...text, kind: 'screen' }] }], false],
    [false, [{ sources: [{ ...text, kind: 'screen', on_air_enabled: false }] }], true],
  ];
  for (const [dismissed, scenes, shown] of CASES) {
    const got = await page.evaluate(async ([d, list]) => {
      const store = await import('/modules/store.js');
      store.update('builder', (state) => { Object.assign(state, { builderDismissed: d, scenes: list }); });
      return (await import('/modules/selectors.js')).shouldAutoShowBuilder(store.snapshot());
    }, [dismissed, scenes]);
    assert.equal(got, shown, `dismissed ${dismissed}, ${JSON.stringify(scenes)}`);
  }
});

test('a failed application keeps what was built; only the remembering may fail; one application at a time', async () => {
  await pages.host.script(NO_DEVICES);
  const page = await readyPage();
  const before = await page.evaluate(async () => (await import('/modules/store.js')).snapshot().chosenPreset);
  await pages.host.script({ ...NO_DEVICES, save_settings: { error: 'disk full' }, create_scene: { delay_ms: 400 } });
  const since = (await pages.host.calls()).length;
  await openBuilder(page);
  await page.click('.preset-card[data-preset="webinar"]');
  // While it runs the cards are disabled, and a second application is dropped.
  assert.equal(await page.locator('.preset-card[data-preset="brb"]').isDisabled(), true);
  await page.evaluate(async () => (await import('/modules/actions/show-builder.js')).applyShowPreset('webinar'));
  await until(page, () => document.getElementById('logs').textContent.includes('Starter scene ready: Webinar'), null,
    { what: 'the webinar scene' });
  assert.ok(await logHas(page, 'Could not persist chosen preset: disk full'));
  const after = await page.evaluate(async () => {
    const state = (await import('/modules/store.js')).snapshot();
    return { chosen: state.chosenPreset, applying: state.applyingPreset, name: state.selectedSourceName };
  });
  assert.deepEqual(after, { chosen: before, applying: false, name: 'Content Placeholder' });
  const creates = (await pages.host.calls()).slice(since).filter((c) => c.name === 'create_scene' && c.args.name === 'Webinar');
  assert.equal(creates.length, 1, 'the second click during the application was dropped');

  // A refused layer ends the application at the action wrapper; the scene stays as far as it got.
  await pages.host.script({ ...NO_DEVICES, update_source_config: { error: 'config refused' } });
  await openBuilder(page);
  await page.click('.preset-card[data-preset="brb"]');
  await until(page, () => document.getElementById('logs').textContent.includes('config refused'), null,
    { what: 'the failure' });
  const rows = await logRows(page);
  assert.equal(rows.find((r) => r.text.includes('config refused')).level, 'error');
  assert.ok(!rows.some((r) => r.text.includes('Starter scene ready: BRB')));
  const scenes = await invokeIn(page, 'get_scenes');
  const brb = scenes.filter((s) => s.name === 'BRB').at(-1);
  assert.deepEqual(brb.sources.map((s) => s.name), ['BRB Title']);
  assert.equal(await page.evaluate(async () => (await import('/modules/store.js')).snapshot().activeSceneId), brb.id);
  assert.equal(await page.evaluate(async () => (await import('/modules/store.js')).snapshot().applyingPreset), false);
  assert.equal(await builderShown(page), true, 'a builder the user opened stays open after a failure');
});
