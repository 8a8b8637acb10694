// Going live from the page against the real native side: the destination
// picker and its save, the output quality, the Go Live gate, the confirmation
// of outbound frames, a stream that ends by itself, and the stream key that
// never reaches a log.
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { hostCallsWhen, logHas, logRows, until, usePages, waitForReady, waitForStatus } from './harness.js';
import { liveFfmpegPids, ffprobe, startRtmp } from './services.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const LOGO = path.resolve(here, '../../src-ui/orvexLogo.png');
let rtmp;
// Ready, with the show builder (which opens by itself on a stage without content) put away.
async function ready(page) {
  await waitForReady(page);
  await page.evaluate(async () => (await import('/modules/actions/show-builder.js')).toggleShowBuilder(false));
}

// An old key left as the application of an address: the ingest has an application of that name.
const APP_KEY = 'oldAppKey7a7a';
const pages = usePages(async () => {
  rtmp = await startRtmp({ alsoApplication: APP_KEY });
  return { captureLog: true, previewFrames: true, env: { ORVEX_LOG: 'debug' } };
});
// Every key this file types; none may appear in a log of the run.
const keysUsed = new Set([APP_KEY]);
const newKey = () => {
  const key = `orvexkey${Math.random().toString(36).slice(2, 12)}`;
  keysUsed.add(key);
  return key;
};

after(async () => {
  await rtmp?.stop();
});

// Go Live is confirmed within the page's own wait for the start's answer (40 s) and its ten
// one-second checks for outbound frames after it.
const CONFIRMED_WITHIN_MS = 55000;

const inPage = (page, fn, arg) => page.evaluate(fn, arg);
const invoke = (page, cmd, args) => inPage(page, async ([c, a]) => (await import('/modules/bridge.js')).invoke(c, a), [cmd, args]);
const callsOf = async (name, since = 0) => (await pages.host.calls()).slice(since).filter((c) => c.name === name);

// A scene whose only layer is an image with a file: drawn by the engine, no display needed.
async function openWithShow({ beforeLoad } = {}) {
  const opened = await pages.open({ beforeLoad });
  const { page } = opened;
  await ready(page);
  await inPage(page, async (logo) => {
    const { invoke: call } = await import('/modules/bridge.js');
    const { snapshot, update } = await import('/modules/store.js');
    const { refreshScenes } = await import('/modules/actions/scenes.js');
    let scene = snapshot().scenes.find((s) => s.name === 'Show');
    if (!scene) {
      const sceneId = await call('create_scene', { name: 'Show' });
      const sourceId = await call('add_source', { sceneId, kind: 'image', name: 'Logo' });
      await call('update_source_config', { sceneId, sourceId, config: { path: logo } });
      scene = { id: sceneId };
    }
    // The switch builds the composition: seconds on a busy machine, past the bridge's 10 s by default.
    await call('set_active_scene', { sceneId: scene.id }, 30000);
    update('scenes', (s) => { s.activeSceneId = scene.id; });
    await refreshScenes();
  }, LOGO);
  return opened;
}

// The custom destination typed in and saved (only a saved destination counts as ready).
async function chooseCustom(page, url, key) {
  await page.click('.platform-btn[data-pid="custom"]');
  await page.fill('#streamUrlVisible', url);
  await page.fill('#streamKeyVisible', key);
  await page.click('#btnSaveDest');
  await until(page, async (k) => (await import('/modules/store.js')).snapshot().savedDestination?.key === k, key,
    { what: 'the destination saved' });
}

// The page's dialogs, as the shell gives them (a message that returns at once,
// a question answered through a promise), with `answer` to every question.
async function recordDialogs(page, answer) {
  await page.evaluate((yes) => {
    window.__dialogs = [];
    window.alert = (message) => { window.__dialogs.push({ type: 'alert', message: String(message) }); };
    window.confirm = (message) => {
      window.__dialogs.push({ type: 'confirm', message: String(message) });
      return Promise.resolve(yes);
    };
  }, answer);
  return () => page.evaluate(() => window.__dialogs);
}

const PLATFORMS = [
  // [id, label, ingest path ending or null for a custom URL, key page]
  ['twitch', 'Twitch', '/app', true], ['youtube', 'YouTube', '/live2', true], ['kick', 'Kick', '/app', true],
  ['tiktok', 'TikTok', '/rtmp/', true], ['facebook', 'Facebook', ':443/rtmp/', true], ['rumble', 'Rumble', null, true],
  ['tessaline', 'Tessaline', null, true], ['corvane', 'Corvane', null, false], ['quintara', 'Quintara', null, false],
  ['custom', 'Custom', null, false],
];

test('the platform picker: labels, ingest addresses, the ingest row and the key link', async () => {
  const { page } = await pages.open();
  await ready(page);
  assert.deepEqual(await page.$$eval('#platformGrid .platform-btn', (b) => b.map((x) => [x.dataset.pid, x.textContent])),
    PLATFORMS.map(([id, label]) => [id, label]));
  assert.equal(await page.isVisible('#streamDestConfig'), false);
  for (const [id, label, ending, keyPage] of PLATFORMS) {
    await inPage(page, () => { document.getElementById('rtmpUrl').value = 'rtmp://kept.example/live'; });
    await page.click(`.platform-btn[data-pid="${id}"]`);
    const seen = await inPage(page, () => ({
      label: document.getElementById('rtmpLabel').value,
      url: document.getElementById('rtmpUrl').value,
      active: [...document.querySelectorAll('.platform-btn.active')].map((b) => b.dataset.pid),
      ingestRow: getComputedStyle(document.getElementById('streamIngestRow')).display !== 'none',
      ingestValue: document.getElementById('streamUrlVisible').value,
      link: getComputedStyle(document.getElementById('streamGetKeyLink')).display !== 'none',
      linkTarget: document.getElementById('streamGetKeyLink').target,
      linkHref: document.getElementById('streamGetKeyLink').href,
    }));
    assert.equal(seen.label, label, id);
    assert.deepEqual(seen.active, [id]);
    if (ending) {
      assert.ok(seen.url.startsWith('rtmps://') && seen.url.endsWith(ending), `${id}: ${seen.url}`);
      assert.equal(seen.ingestRow, false, id);
    } else {
      assert.equal(seen.url, 'rtmp://kept.example/live', `${id} keeps the URL`);
      assert.deepEqual([seen.ingestRow, seen.ingestValue], [true, 'rtmp://kept.example/live'], id);
    }
    assert.equal(seen.link, keyPage, `${id}: key link`);
    if (keyPage) assert.ok(seen.linkHref.startsWith('https://') && seen.linkTarget === '_blank', id);
  }
  assert.equal(await page.isVisible('#streamDestConfig'), true);
});

test('Save Destination: a fixed address wins over the ingest field, one target replaces several, a reload brings it back masked', async () => {
  let opened = await pages.open();
  let { page } = opened;
  await ready(page);
  const settings = await invoke(page, 'get_settings');
  keysUsed.add('oldkey123456');
  const target = (label) => ({ label, url: 'rtmp://old/app', stream_key: 'oldkey123456', platform: null });
  await invoke(page, 'save_settings', { settings: { ...settings, rtmp_targets: [target('A'), target('B'), target('C')] } });
  const key = newKey();
  await page.click('.platform-btn[data-pid="twitch"]');
  await inPage(page, () => { document.getElementById('streamUrlVisible').value = 'rtmp://typed.example/x'; });
  await page.fill('#streamKeyVisible', key);
  await page.click('#btnSaveDest');
  await until(page, () => document.getElementById('logs').textContent.includes('Settings saved'), null, { what: 'the save' });
  let saved = await invoke(page, 'get_settings');
  assert.equal(saved.rtmp_targets.length, 1);
  assert.deepEqual({ ...saved.rtmp_targets[0], url: saved.rtmp_targets[0].url.startsWith('rtmps://live.twitch.tv') },
    { label: 'Twitch', url: true, stream_key: key, platform: 'twitch' });

  await page.click('.platform-btn[data-pid="custom"]');
  await page.fill('#streamUrlVisible', `${rtmp.liveUrl}/`);
  await page.click('#btnSaveDest');
  await until(page, () => document.querySelectorAll('#logs .log').length
    && [...document.querySelectorAll('#logs .log')].filter((r) => r.textContent.includes('Settings saved')).length === 2,
  null, { what: 'the second save' });
  saved = await invoke(page, 'get_settings');
  assert.deepEqual(saved.rtmp_targets, [{ label: 'Custom', url: `${rtmp.liveUrl}/`, stream_key: key, platform: 'custom' }]);
  await opened.close();

  opened = await pages.open();
  ({ page } = opened);
  await ready(page);
  const loaded = await inPage(page, () => ({
    active: [...document.querySelectorAll('.platform-btn.active')].map((b) => b.dataset.pid),
    shown: getComputedStyle(document.getElementById('streamDestConfig')).display !== 'none',
    ingest: document.getElementById('streamUrlVisible').value,
    keyField: [document.getElementById('streamKeyVisible').type, document.getElementById('streamKeyVisible').value],
    hiddenKeyType: document.getElementById('streamKey').type,
    label: document.getElementById('rtmpLabel').value,
  }));
  assert.deepEqual(loaded, {
    active: ['custom'], shown: true, ingest: `${rtmp.liveUrl}/`, keyField: ['password', key], hiddenKeyType: 'password', label: 'Custom',
  });
  // The key shows in the clear only while the user asks for it.
  await page.click('#btnToggleKeyVis');
  assert.deepEqual(await page.$eval('#streamKeyVisible', (f) => f.type), 'text');
  assert.equal(await page.$eval('#btnToggleKeyVis svg', (svg) => svg.dataset.icon), 'eye-off');
  await page.click('#btnToggleKeyVis');
  assert.deepEqual(await page.$eval('#streamKeyVisible', (f) => f.type), 'password');
  await pages.closePage();
});

// What the address field shows: the masked picture while it lies over the
// field (whose own text is then not painted), else the field's own text.
const shownAddress = (page) => page.evaluate(() => {
  const wrap = document.getElementById('streamUrlWrap');
  const mask = document.getElementById('streamUrlMask');
  const field = document.getElementById('streamUrlVisible');
  if (!wrap.classList.contains('masked')) return field.value;
  const painted = getComputedStyle(mask).display !== 'none' && getComputedStyle(field).color === 'rgba(0, 0, 0, 0)';
  return painted ? mask.textContent : `(picture not painted over) ${field.value}`;
});
const CREDENTIALS = () => ({
  address: `${rtmp.liveUrl.replace('rtmp://', 'rtmp://me:pw_4411x@')}?token=tok_5522x&region=eu`,
  masked: `${rtmp.liveUrl.replace('rtmp://', 'rtmp://***:***@')}?token=***&region=***`,
});
keysUsed.add('pw_4411x');
keysUsed.add('tok_5522x');

test('credentials in the address are shown masked like the key, in the clear while edited or asked for, and saved whole', async () => {
  const { page } = await pages.open();
  await ready(page);
  const key = newKey();
  const { address, masked } = CREDENTIALS();
  await chooseCustom(page, address, key);
  const field = () => page.$eval('#streamUrlVisible', (el) => el.value);
  // Left: masked; a key typed meanwhile carries the address itself, not the mask.
  assert.equal(await shownAddress(page), masked);
  assert.equal(await field(), address);
  await page.fill('#streamKeyVisible', `${key}2`);
  keysUsed.add(`${key}2`);
  const typed = await inPage(page, async () => (await import('/modules/store.js')).snapshot().destination.urlVisible);
  assert.equal(typed, address);
  await page.focus('#streamUrlVisible');
  assert.equal(await shownAddress(page), address);
  await page.focus('#streamKeyVisible');
  assert.equal(await shownAddress(page), masked);
  await page.click('#btnToggleKeyVis');
  assert.equal(await shownAddress(page), address);
  await page.click('#btnToggleKeyVis');
  assert.equal(await shownAddress(page), masked);
  await page.click('#btnSaveDest');
  await until(page, async (k) => (await import('/modules/store.js')).snapshot().savedDestination?.key === k, `${key}2`,
    { what: 'the second save' });
  const saved = await invoke(page, 'get_settings');
  assert.equal(saved.rtmp_targets[0].url, address);
});

test('an old key left as the application: the address shows its path masked, saved, after a reload and live', async () => {
  let opened = await openWithShow();
  let { page } = opened;
  await recordDialogs(page, true);
  const address = `rtmp://127.0.0.1:${rtmp.port}/${APP_KEY}`;
  const masked = `rtmp://127.0.0.1:${rtmp.port}/***`;
  const key = newKey();
  await chooseCustom(page, rtmp.liveUrl, APP_KEY);
  await chooseCustom(page, address, key);
  await until(page, async (m) => (await import('/modules/store.js')).snapshot().shownAddress?.text === m, masked,
    { what: 'the native side\'s picture of the saved address' });
  assert.equal(await shownAddress(page), masked);
  await opened.close();

  opened = await openWithShow();
  ({ page } = opened);
  await recordDialogs(page, true);
  assert.equal(await shownAddress(page), masked);
  assert.equal(await page.$eval('#streamUrlVisible', (el) => el.value), address, 'the field holds the address to edit');
  await page.click('#btnGoLive');
  await until(page, () => document.getElementById('logs').textContent.includes('Go Live confirmed: outbound frames detected.'),
    null, { timeout: CONFIRMED_WITHIN_MS, what: 'the confirmation' });
  assert.equal((await invoke(page, 'get_stream_status')).rtmp_url, `rtmp://127.0.0.1:${rtmp.port}/****`);
  assert.ok(await logHas(page, `Stream started: ${masked}`));
  await page.click('#btnStopLive');
  await until(page, () => document.getElementById('logs').textContent.includes('Stream stopped'), null,
    { what: 'the stop', timeout: 15000 });
  const text = await inPage(page, () => document.body.innerText);
  for (const secret of [APP_KEY, key]) assert.equal(text.includes(secret), false, `${secret} on the page`);
});

test('an old key beside a value the rule masks, or in the host\'s name: the saved address shows that part masked too', async () => {
  const opened = await pages.open();
  const { page } = opened;
  await ready(page);
  const at = (old) => [
    [`rtmp://127.0.0.1:${rtmp.port}/${old}?region=eu`, `rtmp://127.0.0.1:${rtmp.port}/***?region=***`],
    [`rtmp://${old}.example:${rtmp.port}/live`, `rtmp://***:${rtmp.port}/live`],
  ];
  for (const which of [0, 1]) {
    const old = newKey();
    const [address, masked] = at(old)[which];
    await chooseCustom(page, rtmp.liveUrl, old);
    await chooseCustom(page, address, newKey());
    await until(page, async (m) => (await import('/modules/store.js')).snapshot().shownAddress?.text === m, masked,
      { what: `the native side's picture of ${masked}` });
    assert.equal(await shownAddress(page), masked);
    assert.equal(await page.$eval('#streamUrlVisible', (el) => el.value), address, 'the field holds the address to edit');
    assert.equal((await inPage(page, () => document.body.innerText)).includes(old), false, `${old} on the page`);
  }
  await opened.close();
});

test('the masked address field is a plain text field for every gesture; what it holds is saved and gone live to', async () => {
  const opened = await pages.open();
  const { page } = opened;
  await ready(page);
  // The page's copy of a stage with a picture layer, so that the Go Live gate lets the start go.
  await inPage(page, async () => (await import('/modules/store.js')).update('scenes', (s) => {
    s.scenes = [{ id: 'stage', name: 'Stage', sources: [{ id: 'logo', name: 'Logo', kind: 'image', visible: true,
      preview_enabled: true, on_air_enabled: true, config: { path: '/tmp/logo.png' }, transform: { x: 0, y: 0, width: 1, height: 1 } }] }];
    s.activeSceneId = 'stage';
  }));
  await opened.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: pages.host.origin });
  const key = newKey();
  const { address, masked } = CREDENTIALS();
  await chooseCustom(page, address, key);
  // A plain text field beside it, as wide and styled the same, holding the clear address.
  await inPage(page, () => {
    const wrap = document.createElement('div');
    wrap.className = 'address-wrap';
    const plain = document.createElement('input');
    plain.type = 'text';
    plain.id = 'plainTwin';
    wrap.append(plain);
    document.getElementById('streamUrlWrap').after(wrap);
  });
  const valueOf = (id) => page.$eval(`#${id}`, (el) => el.value);
  const box = await page.locator('#streamUrlVisible').boundingBox();
  const at = { x: Math.round(box.width * 0.4), y: Math.round(box.height / 2) };
  const TYPED = 'XY';
  // [gesture, its presses on the field of this selector, what the field then holds (null: as the plain field)]
  const GESTURES = [
    ['click', (sel) => page.click(sel, { position: at }), null],
    ['double-click', (sel) => page.dblclick(sel, { position: at }), null],
    ['triple-click', (sel) => page.click(sel, { position: at, clickCount: 3 }), TYPED],
    ['Tab', async () => {
      await page.focus('#btnToggleKeyVis');
      await page.keyboard.press('Tab');
    }, TYPED],
    ['Ctrl+A', async (sel) => {
      await page.click(sel, { position: at });
      await page.keyboard.press('Control+A');
    }, TYPED],
    ['click, then paste', async (sel) => {
      await page.click(sel, { position: at });
      await page.keyboard.press('Control+V');
    }, null],
  ];
  await inPage(page, () => navigator.clipboard.writeText('&paste=1'));
  for (const [gesture, press, holds] of GESTURES) {
    for (const id of ['streamUrlVisible', 'plainTwin']) await page.fill(`#${id}`, address);
    await page.focus('#streamKeyVisible');
    // Both show the address from its start, as the masked picture does.
    await inPage(page, () => { document.getElementById('plainTwin').scrollLeft = 0; });
    assert.equal(await shownAddress(page), masked, `${gesture}: masked before`);
    await press('#streamUrlVisible');
    assert.equal(await inPage(page, () => document.activeElement.id), 'streamUrlVisible', gesture);
    assert.equal(await shownAddress(page), await valueOf('streamUrlVisible'), `${gesture}: its own text with focus`);
    await page.keyboard.type(TYPED);
    let expected = holds;
    if (expected === null) {
      await press('#plainTwin');
      await page.keyboard.type(TYPED);
      expected = await valueOf('plainTwin');
      assert.notEqual(expected, address, `${gesture}: the plain field took the keys`);
    }
    assert.equal(await valueOf('streamUrlVisible'), expected, gesture);
    const state = await inPage(page, async () => (await import('/modules/store.js')).snapshot().destination.urlVisible);
    assert.equal(state, expected, `${gesture}: the page's address`);
  }
  // The last address typed, left, saved and gone live to: what the field holds, nothing of the mask.
  const next = `${address}&v=2`;
  await page.click('#streamUrlVisible', { position: at, clickCount: 3 });
  await page.keyboard.type(next);
  await page.focus('#streamKeyVisible');
  assert.equal(await shownAddress(page), `${masked}&v=***`);
  await page.click('#btnSaveDest');
  await until(page, async (u) => (await import('/modules/store.js')).snapshot().savedDestination?.url === u, next,
    { what: 'the save' });
  assert.equal((await invoke(page, 'get_settings')).rtmp_targets[0].url, next);
  await recordDialogs(page, true);
  await pages.host.script({ start_stream: { error: 'not this time' } });
  const since = (await pages.host.calls()).length;
  await page.click('#btnGoLive');
  const [start] = (await hostCallsWhen(pages.host, since, (calls) => calls.some((c) => c.name === 'start_stream')))
    .filter((c) => c.name === 'start_stream');
  assert.equal(start?.args.target.url, next);
});

test('a stored key that could not be read: its note shows beside the key field until a key is saved; only a saved destination is ready', async () => {
  const { page } = await pages.open();
  await ready(page);
  const settings = await invoke(page, 'get_settings');
  const target = { label: 'Custom', url: `${rtmp.liveUrl}/`, stream_key: '', stream_key_note: 'key needs re-entering', platform: 'custom' };
  await pages.host.script({ get_settings: { result: { ...settings, rtmp_targets: [target] } } });
  await inPage(page, async () => (await import('/modules/actions/settings.js')).loadSettings());
  const note = () => page.$eval('#streamKeyNote', (el) => [el.textContent, getComputedStyle(el).display !== 'none']);
  const destination = () => page.$eval('#leftReadinessChecklist', (list) => [...list.children]
    .find((r) => r.textContent === 'Destination')?.className);
  await until(page, () => document.getElementById('streamKeyNote').textContent !== '', null, { what: 'the note' });
  assert.deepEqual(await note(), ['key needs re-entering', true]);
  await pages.host.script({});
  // Typed, not saved: not ready yet.
  const key = newKey();
  await page.fill('#streamKeyVisible', key);
  assert.match(await destination(), /\berr\b/);
  await page.click('#btnSaveDest');
  await until(page, () => document.getElementById('streamKeyNote').textContent === '', null, { what: 'the note to go' });
  assert.deepEqual(await note(), ['', false]);
  assert.match(await destination(), /\bok\b/);
});

// [width, height, fps, preset marked after a load]
const PRESETS = [[1280, 720, 60, 'low'], [1920, 1080, 30, 'mid'], [1920, 1080, 60, 'high'], [2560, 1440, 30, '4k'], [640, 360, 30, 'low']];

test('output quality: the preset inferred from the saved output, and a preset button writing the output', async () => {
  const { page } = await pages.open();
  await ready(page);
  for (const [width, height, fps, preset] of PRESETS) {
    const settings = await invoke(page, 'get_settings');
    await invoke(page, 'save_settings', { settings: { ...settings, output: { ...settings.output, width, height, fps } } });
    const active = await inPage(page, async () => {
      await (await import('/modules/actions/settings.js')).loadSettings();
      return [...document.querySelectorAll('.quality-btn.active')].map((b) => b.dataset.q);
    });
    assert.deepEqual(active, [preset], `${width}x${height}@${fps}`);
  }
  const before = (await invoke(page, 'get_settings')).output;
  await page.click('.quality-btn[data-q="low"]');
  await until(page, () => document.getElementById('logs').textContent.includes('Quality: low'), null, { what: 'the preset' });
  assert.ok(await logHas(page, 'Quality: low — 1280×720 @30fps, 3000kbps'));
  assert.deepEqual((await invoke(page, 'get_settings')).output,
    { ...before, width: 1280, height: 720, fps: 30, video_bitrate: 3000, audio_bitrate: 128 });
  assert.deepEqual(await page.$$eval('.quality-btn.active', (b) => b.map((x) => x.dataset.q)), ['low']);

  // Its answer after the usual limit (a busy machine restarting the composition for the new
  // output): the page says that it still waits and takes the answer, never "timed out".
  await pages.host.script({ save_settings: { delay_ms: 12500 } });
  await page.click('.quality-btn[data-q="mid"]');
  await until(page, () => document.getElementById('logs').textContent.includes('Quality: mid'), null,
    { what: 'the late preset', timeout: 30000 });
  const rows = (await logRows(page)).map((r) => r.text);
  assert.ok(rows.some((r) => r.endsWith('Quality: no answer yet; still waiting for it')), rows.join('\n'));
  assert.equal(rows.some((r) => r.includes('timed out')), false, rows.join('\n'));
  assert.equal(await page.textContent('#statusText'), 'Ready');
  assert.deepEqual(await page.$$eval('.quality-btn.active', (b) => b.map((x) => x.dataset.q)), ['mid']);
  assert.equal((await invoke(page, 'get_settings')).output.width, 1920);
});

test('the encoder shown and saved is the one detection found running', async () => {
  const { page } = await pages.open();
  await ready(page);
  // This machine has no GPU encoder: the real detection answers the software encoder, when it is done.
  await until(page, () => document.getElementById('outputInfo').textContent === 'Encoder: Software x264 (CPU)', null,
    { what: 'the real detection\'s answer', timeout: 30000 });
  const settings = await invoke(page, 'get_settings');
  await invoke(page, 'save_settings', { settings: { ...settings, output: { ...settings.output, encoder: 'libx264' } } });
  const load = () => inPage(page, async () => {
    const settings = await import('/modules/actions/settings.js');
    await settings.loadSettings();
    await settings.encoderDetection();
    return document.getElementById('outputInfo').textContent;
  });
  // A hardware answer whose save fails still runs live: the label follows the answer.
  await pages.host.script({ detect_hw_encoder: { result: 'h264_nvenc' }, save_settings: { error: 'disk full' } });
  assert.equal(await load(), 'Encoder: NVIDIA NVENC (GPU)');
  assert.equal(await logHas(page, 'Auto-selected encoder'), false);
  // An answer that names no encoder is no answer: nothing is saved.
  await pages.host.script({ detect_hw_encoder: { result: 'h264_bogus' } });
  const since = (await pages.host.calls()).length;
  assert.equal(await load(), 'Encoder: Software x264 (CPU)');
  assert.deepEqual(await callsOf('save_settings', since), []);
  await pages.host.script({ detect_hw_encoder: { result: 'h264_qsv' } });
  assert.equal(await load(), 'Encoder: Intel QSV (GPU)');
  assert.ok(await logHas(page, 'Auto-selected encoder: h264_qsv'));
  assert.equal((await invoke(page, 'get_settings')).output.encoder, 'h264_qsv');
  await pages.host.script({});
  await invoke(page, 'save_settings', { settings: { ...settings, output: { ...settings.output, encoder: 'libx264' } } });
});

test('a slow encoder detection holds up neither "Ready" nor a save made meanwhile', async () => {
  await pages.host.script({ detect_hw_encoder: { hang: true } });
  const { page } = await pages.open();
  await ready(page);
  assert.equal(await page.textContent('#outputInfo'), 'Encoder: detecting…');
  // A detection answered after a save of other settings keeps that save.
  await pages.host.script({ detect_hw_encoder: { result: 'h264_qsv', delay_ms: 1500 } });
  const settings = await invoke(page, 'get_settings');
  const shown = await inPage(page, async (stored) => {
    const actions = await import('/modules/actions/settings.js');
    const { invoke: call } = await import('/modules/bridge.js');
    await actions.loadSettings();
    await call('save_settings', { settings: { ...stored, performance_mode: true, output: { ...stored.output, encoder: 'libx264' } } });
    await actions.encoderDetection();
    return document.getElementById('outputInfo').textContent;
  }, settings);
  assert.equal(shown, 'Encoder: Intel QSV (GPU)');
  assert.ok(await logHas(page, 'Auto-selected encoder: h264_qsv'));
  const saved = await invoke(page, 'get_settings');
  assert.deepEqual([saved.output.encoder, saved.performance_mode], ['h264_qsv', true]);
  await pages.host.script({});
  await invoke(page, 'save_settings', { settings });
});

test('the Go Live gate: blockers alert, declined cautions send nothing', async () => {
  const { page } = await openWithShow();
  const dialogs = await recordDialogs(page, false);
  // No destination saved, and the fields empty.
  const settings = await invoke(page, 'get_settings');
  await invoke(page, 'save_settings', { settings: { ...settings, rtmp_targets: [] } });
  await inPage(page, async () => (await import('/modules/actions/settings.js')).loadSettings());
  await inPage(page, () => {
    for (const id of ['rtmpUrl', 'streamKey', 'streamKeyVisible']) document.getElementById(id).value = '';
  });
  const since = (await pages.host.calls()).length;
  await page.click('#btnGoLive');
  await until(page, () => document.getElementById('logs').textContent.includes('Go Live blocked'), null, { what: 'the refusal' });
  const [refusal] = await dialogs();
  assert.equal(refusal.type, 'alert');
  assert.equal(refusal.message, 'Fix these before going live:\n\n- Destination: Add your RTMP URL and stream key.');
  assert.ok(await page.$eval('#btnGoLive', (b) => b.classList.contains('btn-live--blocked')));

  await chooseCustom(page, rtmp.liveUrl, newKey());
  await page.click('#btnStopPreview');
  // The rehearsal's own caution: another one (the sound, the AI side process)
  // may stand before the stopped preview has reached the checklist.
  await until(page, () => [...document.querySelectorAll('#leftReadinessChecklist .warn')]
    .some((row) => row.textContent === 'Rehearsal'), null, { what: 'the rehearsal caution' });
  await page.click('#btnGoLive');
  await until(page, () => window.__dialogs.length === 2, null, { what: 'the question' });
  const [, question] = await dialogs();
  assert.equal(question.type, 'confirm');
  assert.ok(question.message.startsWith('Go Live with these cautions?\n\n'), question.message);
  assert.ok(question.message.split('\n').includes('Rehearsal: Start preview before going live.'));
  await page.waitForTimeout(300);
  assert.deepEqual(await callsOf('start_stream', since), []);
});

test('the hidden target checks and the performance mode; a key in a failure text is masked', async () => {
  const { page } = await pages.open();
  await ready(page);
  const key = newKey();
  const run = (name) => page.evaluate(async (n) => {
    const { guarded } = await import('/modules/ui-kit.js');
    const actions = { ...(await import('/modules/actions/stream.js')), ...(await import('/modules/actions/settings.js')) };
    await guarded(actions[n])();
    return document.getElementById('streamTestResult').value;
  }, name);
  await chooseCustom(page, rtmp.liveUrl, key);
  assert.equal(await run('validateTarget'), 'Target looks valid');
  assert.ok(await logHas(page, 'Target validation: Target looks valid'));
  await page.fill('#streamKeyVisible', 'abc');
  assert.equal(await run('runDryRun'), 'Running 10s dry run...');
  assert.ok(await logHas(page, 'Stream key appears too short'));
  await page.fill('#streamKeyVisible', key);
  await pages.host.script({ validate_stream_target: { error: `publish to ${rtmp.liveUrl}/${key} refused` } });
  await run('validateTarget');
  assert.ok(await logHas(page, `publish to ${rtmp.liveUrl}/*** refused`));
  await pages.host.script({});
  const since = (await pages.host.calls()).length;
  await run('togglePerfMode');
  assert.deepEqual((await callsOf('set_performance_mode', since)).map((c) => c.args), [{ enabled: true }]);
  assert.ok(await logHas(page, 'Performance mode: ON'));
  const rows = (await logRows(page)).map((r) => r.text).join('\n');
  assert.equal(rows.includes(key), false);
});

// Accepts connections and never answers: the publish waits in the handshake.
async function silentServer() {
  const sockets = new Set();
  const server = net.createServer((s) => { sockets.add(s); s.on('error', () => {}); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `rtmp://127.0.0.1:${server.address().port}/live`,
    stop: () => { for (const s of sockets) s.destroy(); return new Promise((r) => server.close(r)); },
  };
}

// The native side answers after its 10 s bound for the ingest's acceptance:
// the page waits for that answer (a shorter wait of its own would say "timed
// out" instead) and shows it; nothing goes live.
test('an ingest that never answers: Go Live waits for the native answer and shows why', async (t) => {
  const silent = await silentServer();
  // Also when the test fails: a server left listening would keep the file's process alive.
  t.after(() => silent.stop());
  const { page } = await openWithShow();
  await recordDialogs(page, true);
  const key = newKey();
  await chooseCustom(page, silent.url, key);
  await page.click('#btnGoLive');
  await until(page, () => document.getElementById('logs').textContent.includes('the ingest did not accept the publish within 10 s'),
    null, { timeout: 30000, what: 'the answer of start_stream' });
  const rows = (await logRows(page)).map((r) => r.text).join('\n');
  assert.equal(rows.includes('Stream started:'), false, rows);
  assert.equal(rows.includes('Command timed out'), false, rows);
  assert.equal(rows.includes(key), false);
  const status = await invoke(page, 'get_stream_status');
  assert.deepEqual([status.live, status.health], [false, 'offline']);
});

// Live on the file's nginx through the page's own Go Live (every question
// answered yes), once outbound frames are confirmed.
async function liveOnNginx() {
  const { page } = await openWithShow();
  const dialogs = await recordDialogs(page, true);
  const key = newKey();
  await chooseCustom(page, rtmp.liveUrl, key);
  await page.click('#btnGoLive');
  await until(page, () => document.getElementById('logs').textContent.includes('Go Live confirmed: outbound frames detected.'),
    null, { timeout: CONFIRMED_WITHIN_MS, what: 'the confirmation' });
  return { page, key, dialogs };
}

test('answers after the page\'s first limit: a move while live, a dry run and an add end as the native side answers them', async () => {
  const { page } = await pages.open();
  await ready(page);
  // A stage of the native side's own with a picture layer, marked active in the page alone (no
  // composition is built), and a stream on air as the stand-in status tells it.
  await inPage(page, async (logo) => {
    const call = window.__ORVEX__.core.invoke;
    const sceneId = await call('create_scene', { name: 'Late' });
    const sourceId = await call('add_source', { sceneId, kind: 'image', name: 'Logo' });
    await call('update_source_config', { sceneId, sourceId, config: { path: logo } });
    (await import('/modules/store.js')).update('scenes', (s) => { s.activeSceneId = sceneId; });
    await (await import('/modules/actions/scenes.js')).refreshScenes();
  }, LOGO);
  await recordDialogs(page, true);
  const key = newKey();
  await chooseCustom(page, rtmp.liveUrl, key);
  const LIVE = { live: true, health: 'healthy', ingest: 'connected', frames_sent: 900, dropped_frames: 0, reconnect_count: 0,
    bitrate_kbps: 2500, fps: 30, rtmp_url: rtmp.liveUrl };
  await pages.host.script({ get_stream_status: { result: LIVE } });
  await waitForStatus(page, 'Live (healthy)', 15000);
  // Every text the status line shows from here on.
  await inPage(page, () => {
    const line = document.getElementById('statusText');
    window.__statusSeen = [line.textContent];
    new MutationObserver(() => window.__statusSeen.push(line.textContent))
      .observe(line, { childList: true, characterData: true, subtree: true });
  });
  const DRY_RUN = 'Dry run passed: 300 frames reached the ingest.';
  // Each answer comes past its first limit (Go Live 40 s, the dry run 45 s, an add 10 s); the add
  // is then made by the native side.
  await pages.host.script({
    get_stream_status: { result: LIVE },
    start_stream: { delay_ms: 44000, result: null },
    stream_dry_run: { delay_ms: 49000, result: DRY_RUN },
    add_source: { delay_ms: 12500 },
  });
  const moved = newKey();
  await page.fill('#streamKeyVisible', moved);
  const cards = await page.$$eval('#sourceList .card', (all) => all.length);
  const since = (await pages.host.calls()).length;
  await page.click('#btnGoLive');
  // The add and the dry run (its button is not shown) as their buttons run them.
  await inPage(page, async () => {
    const { guarded } = await import('/modules/ui-kit.js');
    const { addSource } = await import('/modules/actions/sources.js');
    const { runDryRun } = await import('/modules/actions/stream.js');
    guarded(addSource)('image');
    guarded(runDryRun)();
  });
  await until(page, (n) => document.querySelectorAll('#sourceList .card').length === n + 1, cards,
    { timeout: 40000, what: 'the late add\'s card' });
  await until(page, () => document.getElementById('logs').textContent.includes('Go Live: no answer yet; still waiting for it'),
    null, { timeout: 60000, what: 'Go Live told as still waiting' });
  await until(page, () => document.getElementById('streamTestResult').value.startsWith('Dry run: no result yet'), null,
    { timeout: 30000, what: 'the dry run told as still waiting' });
  await until(page, (t) => document.getElementById('streamTestResult').value === t, DRY_RUN,
    { timeout: 30000, what: 'the late dry run result' });
  await until(page, () => document.getElementById('logs').textContent.includes('Go Live confirmed: outbound frames detected.')
    && document.getElementById('logs').textContent.includes('Destination on air saved'), null,
  { timeout: 30000, what: 'the late start confirmed' });
  const seen = await inPage(page, () => ({
    statuses: window.__statusSeen,
    logs: [...document.querySelectorAll('#logs > .log')].map((r) => r.textContent),
  }));
  // The stream on air was shown live all along; nothing was told as failed.
  assert.deepEqual([...new Set(seen.statuses)], ['Live (healthy)'], seen.statuses.join(' | '));
  // (A stats poll that a busy machine answers too late says so; it is no answer of these.)
  for (const text of seen.logs.filter((r) => !r.includes('Stats poll failed'))) assert.equal(/timed out/.test(text), false, text);
  assert.ok(seen.logs.some((r) => r.includes('Adding image') && r.includes('no answer yet; still waiting for it')),
    seen.logs.join('\n'));
  const [start] = await callsOf('start_stream', since);
  assert.equal(start.args.target.stream_key, moved);
  // What went live is the destination kept: a reload brings it back.
  assert.equal((await invoke(page, 'get_settings')).rtmp_targets[0].stream_key, moved);
  await page.reload();
  await until(page, (k) => document.getElementById('streamKeyVisible').value === k, moved,
    { timeout: 30000, what: 'the kept key after a reload' });
});

test('the ingest gone while live: the banner, hint and incident say it cannot be reached, not that the machine is behind', async (t) => {
  const gone = await startRtmp();
  t.after(() => gone.stop());
  const { page } = await openWithShow();
  await recordDialogs(page, true);
  // An output that a busy machine still makes at its rate: here the machine is not behind.
  const settings = await invoke(page, 'get_settings');
  await invoke(page, 'save_settings', { settings: { ...settings, output: { ...settings.output, width: 640, height: 360, fps: 30 } } });
  await inPage(page, async () => { await (await import('/modules/actions/settings.js')).loadSettings(); });
  const key = newKey();
  try {
    await chooseCustom(page, gone.liveUrl, key);
    await page.click('#btnGoLive');
    await until(page, () => document.getElementById('logs').textContent.includes('Go Live confirmed: outbound frames detected.'),
      null, { timeout: CONFIRMED_WITHIN_MS, what: 'the confirmation' });
    await gone.stop();
    await until(page, () => document.getElementById('guardrailBanner').textContent.startsWith('Stream is RECONNECTING'), null,
      { timeout: 30000, what: 'the ingest-lost banner' });
    const seen = await inPage(page, async () => ({
      banner: document.getElementById('guardrailBanner').textContent,
      hint: document.getElementById('workflowHint').textContent,
      incidents: (await import('/modules/store.js')).snapshot().incidentTimeline.map((i) => i.message),
    }));
    assert.ok(seen.incidents.some((m) => m.startsWith('Ingest cannot be reached')), seen.incidents.join(' | '));
    const told = [seen.banner, seen.hint, ...seen.incidents].join(' | ');
    for (const wrong of ['fallback mode', 'step down', 'encoder under pressure', 'Health degraded']) {
      assert.equal(told.includes(wrong), false, `${wrong}: ${told}`);
    }
  } finally {
    await page.click('#btnStopLive');
    await until(page, () => document.getElementById('logs').textContent.includes('Stream stopped'), null,
      { what: 'the stop', timeout: 15000 });
  }
});

// What the page advises: the banner, the workflow hint and steps, the readiness checklist, the
// incidents and the status line.
const adviceOf = (page) => inPage(page, async () => ({
  banner: document.getElementById('guardrailBanner').textContent,
  hint: document.getElementById('workflowHint').textContent,
  steps: document.getElementById('workflowSteps').textContent,
  checklist: document.getElementById('readinessChecklist').textContent,
  status: document.getElementById('statusText').textContent,
  incidents: (await import('/modules/store.js')).snapshot().incidentTimeline.map((i) => i.message),
}));
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

test('an ingest gone for 7 s while frames were dropped: 15 s after its return the advice is of now, and Go Live again to it is a no-op', async (t) => {
  let ingest = await startRtmp();
  t.after(() => ingest.stop());
  const { page } = await openWithShow();
  const dialogs = await recordDialogs(page, true);
  const key = newKey();
  const status = () => invoke(page, 'get_stream_status');
  try {
    // 30 small pictures a second, which this machine makes also when other work takes most cores
    // (the save restarts the preview's composition: seconds on a busy machine).
    await inPage(page, async () => {
      const { invoke: call } = await import('/modules/bridge.js');
      const settings = await call('get_settings');
      const output = { ...settings.output, width: 640, height: 360, fps: 30, video_bitrate: 1000 };
      await call('save_settings', { settings: { ...settings, output } }, 30000);
    });
    await chooseCustom(page, ingest.liveUrl, key);
    await page.click('#btnGoLive');
    await until(page, () => document.getElementById('logs').textContent.includes('Go Live confirmed: outbound frames detected.'),
      null, { timeout: CONFIRMED_WITHIN_MS, what: 'the confirmation' });
    const { port } = ingest;
    await ingest.stop();
    const goneAt = Date.now();
    await until(page, () => document.getElementById('guardrailBanner').textContent.startsWith('Stream is RECONNECTING'), null,
      { timeout: 30000, what: 'the ingest-lost banner' });
    await sleep(Math.max(0, goneAt + 7000 - Date.now()));
    ingest = await startRtmp({ port });
    await until(page, async () => {
      const s = await window.__ORVEX__.core.invoke('get_stream_status');
      return s.live && s.ingest === 'connected' && s.reconnect_count >= 1;
    }, null, { timeout: 40000, what: 'the stream on the ingest again' });
    const back = await status();
    assert.ok(back.dropped_frames > 0, `frames were dropped in the outage: ${JSON.stringify(back)}`);
    await sleep(15000);

    // The last reconnect lies within the 45 s after which a live stream reads healthy again: the
    // health is "recovering", and the status line, the banner, the readiness summary and the
    // Health of the poll's figures say that one word (one poll may lie between the reads).
    const words = () => inPage(page, async () => {
      const native = await window.__ORVEX__.core.invoke('get_stream_status');
      const figure = [...document.querySelectorAll('#metrics > .metric')]
        .find((m) => m.firstChild.textContent === 'Health');
      return {
        native: [native.health, native.last_reconnect_secs_ago],
        status: document.getElementById('statusText').textContent,
        banner: document.getElementById('guardrailBanner').textContent,
        summary: document.getElementById('readinessSummary').textContent,
        figure: figure && figure.querySelector('.v').textContent,
      };
    });
    const agree = (w) => w.native[0] === 'recovering' && w.status === 'Live (recovering)'
      && /^Stream is RECOVERING: reconnect detected \d+s ago\.$/.test(w.banner) && w.summary === 'Live · recovering'
      && w.figure === 'RECOVERING';
    let told = await words();
    for (const until = Date.now() + 5000; !agree(told) && Date.now() < until; told = await words()) await sleep(250);
    assert.ok(agree(told), JSON.stringify(told));
    assert.ok(told.native[1] >= 15 && told.native[1] <= 45, `the last reconnect ${told.native[1]} s ago`);
    const advised = JSON.stringify(await adviceOf(page));
    for (const word of ['fallback', 'step down', 'encoder']) {
      assert.equal(advised.toLowerCase().includes(word), false, `${word}: ${advised}`);
    }
    // At its rate of 30 (a tenth of it either way), and shown so in Engine Stats. A machine whose
    // other work takes most cores has a slow second now and then: the rate is read again for a
    // few seconds before it counts as missed.
    const atRate = (fps) => fps >= 27 && fps <= 33;
    const rates = async () => ({
      now: await status(),
      shown: Number(await inPage(page, () => document.getElementById('engineStatFps').textContent)),
    });
    let rate = await rates();
    for (const by = Date.now() + 8000; !(atRate(rate.now.fps) && atRate(rate.shown)) && Date.now() < by; rate = await rates()) {
      await sleep(500);
    }
    const { now, shown } = rate;
    assert.ok(atRate(now.fps), `the stream at its rate of 30: ${JSON.stringify(now)}`);
    assert.ok(atRate(shown), `Engine Stats show ${shown}`);
    console.log(`[ figures ] 15 s after the return: health ${told.native[0]}, last reconnect ${told.native[1]} s ago, `
      + `fps ${now.fps} (Engine Stats ${shown}), dropped ${now.dropped_frames} (${back.dropped_frames} at the return)`);
    // Go Live again to the address on air: its caution tells what is so, and nothing is started.
    const asked = (await dialogs()).length;
    await page.click('#btnGoLive');
    await until(page, () => document.getElementById('logs').textContent.includes('Already live to this address'), null,
      { timeout: 30000, what: 'the no-op answer' });
    const cautions = (await dialogs()).slice(asked).map((d) => d.message).join('\n');
    for (const word of ['fallback', 'step down', 'encoder']) assert.equal(cautions.toLowerCase().includes(word), false, cautions);
    const rows = (await logRows(page)).map((r) => r.text).join('\n');
    assert.equal(rows.includes('The new address failed'), false, rows);
    assert.equal((await status()).reconnect_count, now.reconnect_count, 'the running stream went on untouched');
  } finally {
    await page.click('#btnStopLive');
    await until(page, () => document.getElementById('logs').textContent.includes('Stream stopped'), null,
      { what: 'the stop', timeout: 15000 });
    await ingest.stop();
  }
});

test('a move to an address that fails while live: "Live" stays in the status line, the address is marked not applied, the stream goes on', async () => {
  const { page } = await liveOnNginx();
  try {
    const dead = 'rtmp://127.0.0.1:9/live';
    await page.fill('#streamUrlVisible', dead);
    await page.click('#btnGoLive');
    await until(page, () => document.getElementById('logs').textContent.includes('The new address failed'), null,
      { timeout: 30000, what: 'the refused move' });
    const seen = await inPage(page, () => {
      const note = document.getElementById('streamUrlNote');
      const field = document.getElementById('streamUrlVisible');
      return {
        status: document.getElementById('statusText').textContent,
        dot: document.getElementById('liveDot').classList.contains('live'),
        note: [note.textContent, getComputedStyle(note).display !== 'none'],
        field: [field.value, field.classList.contains('not-applied')],
      };
    });
    assert.deepEqual(seen, {
      status: 'Live · the new address failed; the running stream goes on', dot: true,
      note: [`Not applied: ${dead} failed. The stream goes on to ${rtmp.liveUrl}.`, true], field: [dead, true],
    });
    const [row] = (await logRows(page)).filter((r) => r.text.includes('The new address failed'));
    assert.equal(row.level, 'error');
    assert.match(row.text, /The new address failed: .+\. The running stream goes on\.$/);
    assert.equal(row.text.includes('(the running stream goes on)'), false, row.text);
    // The stream goes on to the ingest in use.
    const sent = (await invoke(page, 'get_stream_status')).frames_sent;
    await until(page, async (n) => {
      const status = await window.__ORVEX__.core.invoke('get_stream_status');
      return status.live && status.frames_sent > n + 15;
    }, sent, { what: 'more frames to the ingest in use' });
    // The user's next press gives the status line back to the poll; a new address typed takes the mark away.
    await page.click('#streamUrlVisible');
    await until(page, () => /^Live \(\w+\)$/.test(document.getElementById('statusText').textContent), null,
      { what: 'the live status again' });
    await page.fill('#streamUrlVisible', rtmp.liveUrl);
    assert.deepEqual(await inPage(page, () => [getComputedStyle(document.getElementById('streamUrlNote')).display,
      document.getElementById('streamUrlVisible').classList.contains('not-applied')]), ['none', false]);
  } finally {
    await page.click('#btnStopLive');
    await until(page, () => document.getElementById('logs').textContent.includes('Stream stopped'), null,
      { what: 'the stop', timeout: 15000 });
  }
});

test('live end to end: Go Live sends a stream, its end is shown within 5 s, End Stream returns to ready, the key stays out of every log', async () => {
  const { page, key, dialogs } = await liveOnNginx();
  assert.equal(await page.$eval('#streamKeyVisible', (f) => f.type), 'password');
  // A new viewer gets the picture from the next key frame on: ask again until it has it.
  let probe;
  for (let i = 0; i < 4 && !probe?.streams.some((s) => s.codec_type === 'video'); i += 1) {
    probe = await ffprobe(`${rtmp.liveUrl}/${key}`);
  }
  assert.ok(probe.streams.some((s) => s.codec_type === 'video'), JSON.stringify(probe));
  // The status names the health the native side gives (a busy machine may deliver too few
  // pictures for "healthy": the status must say so then, not claim it).
  await until(page, async () => {
    const status = await window.__ORVEX__.core.invoke('get_stream_status');
    return status.live === true && document.getElementById('statusText').textContent === `Live (${status.health})`;
  }, null, { timeout: 15000, what: 'the status to name the live health' });
  await until(page, () => document.getElementById('btnGoLive').classList.contains('btn-live--on-air'), null,
    { what: 'the on-air look' });

  const pid = liveFfmpegPids()[0] ?? null;
  assert.ok(pid, 'the stream ffmpeg is found among the host\'s children');
  const previewStarts = (await logRows(page)).filter((r) => r.text.endsWith('Preview started')).length;
  // Every "stream:stopped" payload from here on, as the page hears it.
  await inPage(page, async () => {
    window.__stops = [];
    (await import('/modules/bridge.js')).getListen()('stream:stopped', (m) => window.__stops.push(m ? m.payload : undefined));
  });
  const stops = () => inPage(page, () => window.__stops);
  const nativePreviewStarts = () => pages.host.logText().split('\n').filter((l) => l.includes('FFmpeg preview pipeline started')).length;
  const nativeBefore = nativePreviewStarts();
  process.kill(pid, 'SIGKILL');
  const killedAt = Date.now();
  await until(page, () => /^Stream ended/.test(document.getElementById('guardrailBanner').textContent)
    && document.getElementById('guardrailBanner').getBoundingClientRect().height > 0, null,
  { timeout: 5000, what: 'the ended stream to show' });
  assert.ok(Date.now() - killedAt <= 5000);
  assert.equal(await page.$eval('#btnGoLive', (b) => b.classList.contains('btn-live--on-air')), false);
  // The preview ran in the killed ffmpeg: the native side starts it again,
  // once, and its pictures come again without the page starting it anew.
  const frames = () => page.evaluate(async () => (await import('/modules/store.js')).snapshot().previewFrameCount);
  const after = await frames();
  await until(page, async (n) => (await import('/modules/store.js')).snapshot().previewFrameCount > n + 5, after,
    { what: 'new preview pictures', timeout: 30000 });
  // Past the span after which the page would start a preview whose pictures did not come back.
  const returnMs = await inPage(page, async () => (await import('/modules/actions/stream.js')).PREVIEW_RETURN_MS);
  await sleep(Math.max(0, killedAt + returnMs + 2000 - Date.now()));
  assert.equal(nativePreviewStarts() - nativeBefore, 1, 'one preview start after the end');
  assert.equal((await logRows(page)).filter((r) => r.text.endsWith('Preview started')).length, previewStarts);
  const [ended] = await stops();
  assert.equal(ended.cause, 'composition_ended', JSON.stringify(ended));
  const incidents = await page.evaluate(async () => (await import('/modules/store.js')).snapshot().incidentTimeline
    .filter((i) => i.message.startsWith('Stream ended')).length);
  assert.equal(incidents, 1, 'the end is one incident');
  // The banner has been seen once the user acts.
  await page.click('#guardrailBanner');
  assert.equal(await page.textContent('#guardrailBanner'), '');

  // End Stream after the stream had ended by itself and that end was told,
  // then once more while idle: each stop is heard, and says it ended nothing.
  for (const press of [1, 2]) {
    const logged = (await logRows(page)).filter((r) => r.text === 'Stream stopped').length;
    await page.click('#btnStopLive');
    // The status already reads "Ready" from the stream's own "stream:stopped"; the stop is done when
    // its answer is logged.
    await until(page, (n) => [...document.querySelectorAll('#logs > .log')]
      .filter((r) => r.textContent.endsWith('Stream stopped')).length > n, logged, { what: 'the stop to be answered', timeout: 10000 });
    await until(page, (n) => window.__stops.length > n, press, { what: `stop ${press} heard` });
    assert.equal((await stops())[press], null, `stop ${press}: nothing live was ended`);
  }
  await waitForStatus(page, 'Ready', 10000);
  await until(page, () => document.getElementById('guardrailBanner').textContent === '', null, { what: 'the banner to clear' });
  const ends = await page.evaluate(async () => (await import('/modules/store.js')).snapshot().incidentTimeline
    .filter((i) => i.message.startsWith('Stream ended')).length);
  assert.equal(ends, 1, 'still one end');
  assert.equal((await logRows(page)).some((r) => r.text.includes('End Stream.')), false);
  assert.ok((await dialogs()).every((d) => !d.message.includes(key)));
  const rows = (await logRows(page)).map((r) => r.text).join('\n');
  for (const k of keysUsed) assert.equal(rows.includes(k), false, 'the page log holds no key');
});

test('no key typed in this file reached a native log line', async () => {
  const text = pages.host.logText();
  assert.ok(text.includes('Starting stream') && text.includes('[ffmpeg]'), 'the host log was captured');
  for (const key of keysUsed) assert.equal(text.includes(key), false, `key ${key} in the host log`);
});
