// The source inspector against the real native side: the blocks of each
// kind, the routing lists, the name field, the applies and the image picker.
// A private X server gives the screen, and a window with a hostile title.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, test } from 'node:test';
import {
  hostCallsWhen, logHas, logRows, until, usePages, waitForReady,
} from './harness.js';
import { endChild, startXvfb } from './services.js';

const TRANSFORM = { x: 0, y: 0, width: 0.5, height: 0.5, rotation: 0, opacity: 1 };
const SOURCES = [
  ['scr', 'screen', {}],
  ['win', 'window', {}],
  ['gam', 'game', {}],
  ['cam', 'camera', { deviceId: '7', width: 1280, height: 720, fps: 30 }],
  ['img', 'image', { path: '/tmp/orvex-missing.png', fit: 'cover' }],
  ['web', 'browser', { width: 800, height: 600 }],
  ['txt', 'text', { text: 'Hello', color: '#ff0000', size: 32 }],
  ['mic', 'audio_input', {}],
];
const STATE = {
  scenes: [{
    id: 's1',
    name: 'Main',
    sources: SOURCES.map(([id, kind, config]) => ({
      id, name: `Source ${id}`, kind, transform: TRANSFORM, visible: true, locked: false, config,
    })),
  }],
  active_scene_id: 's1',
  settings: {
    output: { width: 1280, height: 720, fps: 30, video_bitrate: 2500, audio_bitrate: 128, encoder: 'libx264' },
    rtmp_targets: [],
    performance_mode: false,
    theme: 'dark',
  },
};

let xvfb;
const pages = usePages(async () => {
  xvfb = await startXvfb();
  return { env: { DISPLAY: xvfb.display }, appdata: { 'orvex/state.json': JSON.stringify(STATE) } };
});
after(() => xvfb?.stop());

// Runs fn(inspector, arg) in the page (the page's policy forbids building functions there):
// `inspector` holds the source configuration actions, each apply of a button taking the
// inspector's fields as the button does, and the redraw of the routing lists.
async function inspector(page, fn, arg = null) {
  await page.evaluate(async () => {
    const actions = await import('/modules/actions/source-config.js');
    const view = await import('/modules/views/inspector.js');
    const { update } = await import('/modules/store.js');
    window.__inspector = {
      ...actions,
      applyScreenTarget: () => actions.applyCaptureTarget('screen', view.chosenTarget('screen')),
      applyCameraDevice: () => actions.applyCameraDevice(view.chosenCamera()),
      applyAudioDevice: () => actions.applyAudioDevice(view.chosenAudioDevice()),
      applyCameraConfig: () => actions.applyCameraConfig(view.readCamera()),
      applyBrowserConfig: () => actions.applyBrowserConfig(view.readBrowser()),
      applyImageConfig: () => actions.applyImageConfig(view.readImage()),
      applyTextConfig: () => actions.applyTextConfig(view.readText()),
      renderRoutingOptions: () => update('routing'),
    };
  });
  return page.evaluate(`(${fn.toString()})(window.__inspector, ${JSON.stringify(arg)})`);
}

// A ready page; the preview is kept off so that no ffmpeg runs behind these tests.
async function ready(options) {
  await pages.host.script({ start_preview: { error: 'preview off in this test' } });
  const { page } = await pages.open(options);
  await waitForReady(page);
  return page;
}

async function select(page, id) {
  await page.click(`.card[data-src-id="${id}"] .name`);
  await inspector(page, (m) => m.renderRoutingOptions());
}

const callsSince = async (since) => (await pages.host.calls()).slice(since);
const callCount = async () => (await pages.host.calls()).length;

const BLOCK_IDS = ['screenTargetWrap', 'windowTargetWrap', 'cameraInspector', 'browserInspector', 'imageInspector',
  'textInspector', 'audioInspector', 'filtersInspector', 'gameCapNote', 'windowTargetEmpty'];
const APPLY_IDS = ['btnApplyScreenTarget', 'btnApplyWindowTarget', 'btnApplyCameraDevice', 'btnApplyAudioDevice'];

// [source, blocks shown, window block title, enabled apply button, field values]
const KINDS = [
  ['scr', ['screenTargetWrap', 'filtersInspector'], null, 'btnApplyScreenTarget', {}],
  ['win', ['windowTargetWrap', 'filtersInspector', 'windowTargetEmpty'], 'App Window', 'btnApplyWindowTarget', {}],
  ['gam', ['windowTargetWrap', 'filtersInspector', 'gameCapNote', 'windowTargetEmpty'], 'Game / App Capture',
    'btnApplyWindowTarget', {}],
  ['cam', ['cameraInspector', 'filtersInspector'], null, 'btnApplyCameraDevice',
    { cameraResW: '1280', cameraResH: '720', cameraFps: '30' }],
  ['img', ['imageInspector', 'filtersInspector'], null, null, { imagePath: '/tmp/orvex-missing.png', imageFit: 'cover' }],
  ['web', ['browserInspector', 'filtersInspector'], null, null, { browserUrl: '', browserW: '800', browserH: '600' }],
  ['txt', ['textInspector', 'filtersInspector'], null, null, { textContent: 'Hello', textColor: '#ff0000', textSize: '32' }],
  ['mic', ['audioInspector'], null, 'btnApplyAudioDevice', { audioGain: '0', btnToggleAudioMute: 'Mute' }],
];

test('each kind shows its own blocks, fills its fields and brings the Source tab to the front', async () => {
  const page = await ready();
  // Start-up draws the inspector once (its device refresh) with nothing selected.
  const empty = await page.evaluate(() => ({
    hint: document.getElementById('inspectorEmptyState').style.display,
    body: document.getElementById('inspectorBody').style.display,
    name: document.getElementById('inspectorSrcLabel').value,
    disabled: document.getElementById('inspectorSrcLabel').disabled,
    sourceTab: document.getElementById('tabPaneSource').style.display,
  }));
  assert.deepEqual(empty, { hint: 'flex', body: 'none', name: '—', disabled: true, sourceTab: 'none' });
  for (const [id, shown, title, button, fields] of KINDS) {
    await page.click('#tabBtnOutput');
    await select(page, id);
    const seen = await page.evaluate(([blocks, applies, fieldIds]) => ({
      shown: blocks.filter((b) => !['none', ''].includes(document.getElementById(b).style.display)),
      title: document.getElementById('windowTargetTitle').textContent,
      enabled: applies.filter((b) => !document.getElementById(b).disabled),
      fields: Object.fromEntries(fieldIds.map((f) => {
        const el = document.getElementById(f);
        return [f, el.tagName === 'BUTTON' ? el.textContent : el.value];
      })),
      body: document.getElementById('inspectorBody').style.display,
      name: document.getElementById('inspectorSrcLabel').value,
      sourceTab: document.getElementById('tabPaneSource').style.display,
    }), [BLOCK_IDS, APPLY_IDS, Object.keys(fields)]);
    assert.deepEqual(seen.shown.sort(), [...shown].sort(), `${id}: blocks`);
    if (title) assert.equal(seen.title, title, `${id}: title`);
    assert.deepEqual(seen.enabled, button ? [button] : [], `${id}: apply buttons`);
    assert.deepEqual(seen.fields, fields, `${id}: fields`);
    assert.equal(seen.body, 'flex');
    assert.equal(seen.name, `Source ${id}`);
    assert.equal(seen.sourceTab, 'flex', `${id}: the Source tab comes to the front`);
  }
});

test('the fields that the native side only stores say so beside them', async () => {
  const page = await ready();
  await select(page, 'cam');
  await page.click('#cameraInspector .insp-advanced-toggle');
  const notes = {};
  for (const [id, block] of [['cam', 'cameraInspector'], ['img', 'imageInspector'], ['txt', 'textInspector']]) {
    await select(page, id);
    notes[id] = await page.locator(`#${block} .stored-note`).isVisible();
  }
  await select(page, 'web');
  notes.web = await page.locator('#browserInspector .stored-note').count();
  assert.deepEqual(notes, { cam: true, img: true, txt: true, web: 0 });
});

// [list, device list, entries as {text, value}]
const OPTION_TEXTS = [
  ['screenTarget', 'screens', [{ id: 'display:1', name: 'DP-1', width: 1920, height: 1080 },
    { id: 'display:2', name: 'HDMI-1', width: 0, height: 1080 }], ['DP-1 (1920×1080)', 'HDMI-1']],
  ['windowTarget', 'windows', [{ id: 'window:5', name: 'Editor', width: 0, height: 0 },
    { id: 'window:6', name: '', width: 0, height: 0 }, { id: 'window:7', name: 'Sized', width: 640, height: 480 }],
  ['Editor', '', 'Sized (640x480)']],
  ['cameraDevice', 'cameras', [{ id: '0', name: 'Desk Cam' }], ['Desk Cam (0)']],
  ['audioDevice', 'audioInputs', [{ id: 'USB Mic', name: 'USB Mic' }], ['USB Mic (USB Mic)']],
  ['cameraDevice', 'cameras', [], ['No devices']],
];

test('routing lists: entry texts, "No devices", and the stored choice selected back', async () => {
  const page = await ready();
  for (const [list, field, devices, texts] of OPTION_TEXTS) {
    const options = await page.evaluate(async ([l, f, d]) => {
      (await import('/modules/store.js')).update('routing', (s) => { s[f] = d; });
      return [...document.getElementById(l).options].map((o) => ({ text: o.textContent, value: o.value }));
    }, [list, field, devices]);
    assert.deepEqual(options.map((o) => o.text), texts, list);
    assert.deepEqual(options.map((o) => o.value), devices.length ? devices.map((d) => d.id) : [''], list);
  }
  // The stored target is selected when listed; a stored value the list lacks leaves the first entry.
  await select(page, 'scr');
  const chosen = await page.evaluate(async () => {
    const { update } = await import('/modules/store.js');
    const configure = (config) => update('routing', (s) => {
      s.screens = [{ id: 'display:1', name: 'A', width: 1, height: 1 }, { id: 'display:2', name: 'B', width: 1, height: 1 }];
      s.scenes[0].sources.find((x) => x.id === 'scr').config = config;
    });
    configure({ captureTargetId: 'display:2' });
    const fallback = document.getElementById('screenTarget').value;
    configure({ targetId: 'display:9', captureTargetId: 'display:2' });
    return [fallback, document.getElementById('screenTarget').value];
  });
  assert.deepEqual(chosen, ['display:2', 'display:1']);
});

test('the name field renames on Enter and on leaving, and Escape restores without a command', async () => {
  const page = await ready();
  await select(page, 'txt');
  const renames = async (since) => (await callsSince(since)).filter((c) => c.name === 'rename_source');

  let since = await callCount();
  await page.fill('#inspectorSrcLabel', '  Lower Third  ');
  await page.press('#inspectorSrcLabel', 'Enter');
  await until(page, () => document.querySelector('.card[data-src-id="txt"] .name').textContent === 'Lower Third');
  assert.deepEqual((await renames(since)).map((c) => c.args),
    [{ sceneId: 's1', sourceId: 'txt', newName: 'Lower Third' }]);
  assert.ok(await logHas(page, 'Source renamed to "Lower Third"'));
  assert.notEqual(await page.evaluate(() => document.activeElement.id), 'inspectorSrcLabel', 'Enter ends the edit');

  since = await callCount();
  await page.fill('#inspectorSrcLabel', 'Thrown away');
  await page.press('#inspectorSrcLabel', 'Escape');
  assert.equal(await page.inputValue('#inspectorSrcLabel'), 'Lower Third');
  for (const typed of ['   ', 'Lower Third', ' Lower Third ']) {
    await page.fill('#inspectorSrcLabel', typed);
    await page.evaluate(() => document.getElementById('inspectorSrcLabel').blur());
  }
  await page.waitForTimeout(200);
  assert.deepEqual(await renames(since), [], 'no change, no command');
  const scenes = await page.evaluate(() => window.__ORVEX__.core.invoke('get_scenes'));
  assert.equal(scenes[0].sources.find((s) => s.id === 'txt').name, 'Lower Third', 'the native side has the name');
});

test('a field with the keyboard focus keeps what the user types through a redraw', async () => {
  const page = await ready();
  await select(page, 'txt');
  await page.fill('#textColor', 'scribble');  // not focused any more once the next field takes the focus
  await page.click('#textContent');
  await page.fill('#textContent', 'Half-typed');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'textContent');
  // A device refresh redraws the inspector while the user types.
  await page.evaluate(() => document.getElementById('btnRefreshDevices').click());
  await until(page, () => document.getElementById('logs').textContent.includes('Devices:'), null, { what: 'a refresh' });
  await until(page, () => document.getElementById('textColor').value === '#ff0000', null, { what: 'the redraw' });
  assert.equal(await page.inputValue('#textContent'), 'Half-typed');
});

// [source, button, field values typed (null: cleared), patch expected, log line, its level]
const APPLIES = [
  ['cam', '#btnApplyCameraConfig', { cameraResW: '1920', cameraResH: null, cameraFps: null }, { width: 1920 },
    'Camera properties stored only, not used by the output: width', 'warn'],
  ['cam', '#btnApplyCameraConfig', { cameraResW: null, cameraResH: null, cameraFps: null }, {},
    'Camera properties unchanged', 'info'],
  ['web', '#btnApplyBrowserConfig', { browserUrl: ' overlay.invalid/b ', browserW: '1024', browserH: null },
    { url: 'https://overlay.invalid/b', width: 1024 }, 'Browser properties applied: url, width', 'ok'],
  ['web', '#btnApplyBrowserConfig', { browserUrl: 'https://overlay.invalid/a', browserW: '12.5', browserH: '-3' },
    { url: 'https://overlay.invalid/a', width: 12.5, height: -3 },
    'Browser properties applied: url; stored only, not used by the output: width, height', 'ok'],
  ['img', '#btnApplyImageConfig', { imagePath: '  /tmp/orvex-other.png  ' }, { path: '/tmp/orvex-other.png', fit: 'cover' },
    'Image properties applied: path; stored only, not used by the output: fit', 'ok'],
  ['txt', '#btnApplyTextConfig', { textContent: null, textColor: null, textSize: null },
    { text: 'Text', color: '#ffffff', size: 48 }, 'Text properties stored only, not used by the output: text, color, size',
    'warn'],
];

test('property applies send the whole configuration with the patch over it and log what took effect', async () => {
  const page = await ready();
  for (const [id, button, typed, patch, line, level] of APPLIES) {
    await select(page, id);
    if (id === 'cam' || id === 'web') {
      const body = id === 'cam' ? '#cameraAdvBody' : '#browserAdvBody';
      await page.evaluate((b) => document.querySelector(b).classList.add('open'), body);
    }
    const before = await page.evaluate(async (sid) => {
      const { snapshot } = await import('/modules/store.js');
      return { ...snapshot().scenes[0].sources.find((s) => s.id === sid).config };
    }, id);
    for (const [field, value] of Object.entries(typed)) await page.fill(`#${field}`, value ?? '');
    // A browser source's apply would start a headless browser behind the test, and a camera's
    // apply is refused where no camera can open (as on this machine): their answers are scripted.
    await pages.host.script(id === 'web' || id === 'cam' ? { update_source_config: { result: null } } : {});
    const since = await callCount();
    await page.click(button);
    await until(page, (l) => document.getElementById('logs').textContent.includes(l), line, { what: line });
    const sent = (await callsSince(since)).filter((c) => c.name === 'update_source_config');
    assert.deepEqual(sent.map((c) => c.args), [{ sceneId: 's1', sourceId: id, config: { ...before, ...patch } }], line);
    const row = (await logRows(page)).find((r) => r.text.includes(line));
    assert.equal(row.level, level, line);
  }
  const scenes = await page.evaluate(() => window.__ORVEX__.core.invoke('get_scenes'));
  assert.deepEqual(scenes[0].sources.find((s) => s.id === 'img').config, { path: '/tmp/orvex-other.png', fit: 'cover' });
});

// [source selected (null: none), action, message]
const REFUSALS = [
  [null, 'applyScreenTarget', 'Select a source first'],
  [null, 'applyCameraDevice', 'Select a source first'],
  [null, 'applySourceConfigPatch', 'Select a source first'],
  ['txt', 'applyCameraConfig', 'Select a camera source first'],
  ['txt', 'applyBrowserConfig', 'Select a browser source first'],
  ['web', 'applyBrowserConfig', 'Enter the page address first (for example https://example.com/overlay)'],
  ['txt', 'applyImageConfig', 'Select an image source first'],
  ['cam', 'applyTextConfig', 'Select a text source first'],
  ['mic', 'applyAudioDevice', 'No audio device selected'],
];

test('refusals fail before any command; an image path of blanks asks for a file', async () => {
  const page = await ready();
  await page.evaluate(async () => {
    (await import('/modules/store.js')).update('devices', (s) => { s.audioInputs = []; });
  });
  const since = await callCount();
  for (const [id, action, message] of REFUSALS) {
    if (id) await select(page, id);
    const got = await inspector(page, (m, a) => m[a]({}, 'X').then(() => 'no failure', (e) => e.message), action);
    assert.equal(got, message, `${action} with ${id}`);
  }
  await select(page, 'img');
  await page.fill('#imagePath', '   ');
  await page.click('#btnApplyImageConfig');
  await until(page, () => document.getElementById('logs').textContent.includes('Choose an image file first'));
  assert.equal(await page.textContent('#statusText'), 'Error: Choose an image file first');
  const sent = (await callsSince(since)).map((c) => c.name)
    .filter((n) => /^(update_source_config|set_source_|rename_source)/.test(n));
  assert.deepEqual(sent, []);
});

// [address and size typed, the address sent or the refusal shown]
const PAGE_ADDRESSES = [
  [['   ', '', ''], 'Error: Enter the page address first (for example https://example.com/overlay)'],
  [['javascript:alert(1)', '', ''], 'Error: A page source shows http, https or file addresses, not "javascript:"'],
  [['https://overlay.invalid/a', '8000', ''], 'Error: A page source is at most 7680 x 4320'],
  [['https://overlay.invalid/a', '', '4321'], 'Error: A page source is at most 7680 x 4320'],
  [['localhost:8080/overlay', '', ''], 'https://localhost:8080/overlay'],
  [['http://overlay.invalid/c', '7680', '4320'], 'http://overlay.invalid/c'],
];

test('a page source address: cleared or of another scheme refused where the user sees it, none sent; no scheme reads as https', async () => {
  const page = await ready();
  await select(page, 'web');
  await page.evaluate(() => document.querySelector('#browserAdvBody').classList.add('open'));
  await pages.host.script({ update_source_config: { result: null } });
  for (const [[url, width, height], outcome] of PAGE_ADDRESSES) {
    await page.fill('#browserUrl', url);
    await page.fill('#browserW', width);
    await page.fill('#browserH', height);
    const since = await callCount();
    await page.click('#btnApplyBrowserConfig');
    if (outcome.startsWith('Error: ')) {
      await until(page, (t) => document.getElementById('statusText').textContent === t, outcome, { what: outcome });
      assert.deepEqual((await callsSince(since)).filter((c) => c.name === 'update_source_config'), [], url);
    } else {
      let sent = [];
      for (let i = 0; i < 200 && !sent.length; i += 1) {
        sent = (await callsSince(since)).filter((c) => c.name === 'update_source_config');
        if (!sent.length) await new Promise((r) => setTimeout(r, 50));
      }
      assert.equal(sent.at(-1)?.args.config.url, outcome, url);
    }
  }
});

test('a page source the engine refuses is the command\'s error, shown, and not logged as applied', async () => {
  const page = await ready();
  await select(page, 'web');
  await page.evaluate(() => document.querySelector('#browserAdvBody').classList.add('open'));
  await page.fill('#browserUrl', 'http://127.0.0.1:9/');
  await page.fill('#browserW', '0');
  await page.fill('#browserH', '');
  await page.click('#btnApplyBrowserConfig');
  await until(page, () => document.getElementById('statusText').textContent.startsWith('Error: A web page source needs'),
    null, { what: 'the size refused' });
  // An address the page would not send, handed to the engine directly.
  const shown = await page.evaluate(async () => {
    const { guarded } = await import('/modules/ui-kit.js');
    const config = await import('/modules/actions/source-config.js');
    await guarded(config.applySourceConfigPatch)({ url: 'about:blank' }, 'Browser');
    return document.getElementById('statusText').textContent;
  });
  assert.equal(shown, 'Error: BrowserCapture: only http, https and file addresses can be shown, not \'about:blank\'');
  assert.equal(await logHas(page, 'Browser properties applied'), false);
});

test('an image chosen after a minute of dialog is still applied; a cancel changes nothing', async () => {
  const page = await ready({ beforeLoad: (p) => p.clock.install() });
  await select(page, 'img');
  await pages.host.script({ pick_image_file: { result: null } });
  let since = await callCount();
  await page.click('#btnBrowseImage');
  await hostCallsWhen(pages.host, since, (calls) => calls.some((c) => c.name === 'pick_image_file'));
  await page.waitForTimeout(300);  // room for anything the cancel would wrongly lead to
  // Only what the dialog led to; the page's own one-second polls may fall in between.
  assert.deepEqual((await callsSince(since)).map((c) => c.name).filter((n) => !/^get_(perf_metrics|stream_status)$/.test(n)),
    ['pick_image_file']);

  await pages.host.script({ pick_image_file: { delay_ms: 2500, result: '/srv/pictures/late.png' } });
  since = await callCount();
  await page.click('#btnBrowseImage');
  await page.clock.fastForward('01:05');  // far beyond the command time limit
  await until(page, () => document.getElementById('logs').textContent.includes('Image properties applied'), null,
    { what: 'the late apply' });
  const sent = (await callsSince(since)).filter((c) => c.name === 'update_source_config');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].args.config.path, '/srv/pictures/late.png');
  assert.equal(await page.inputValue('#imagePath'), '/srv/pictures/late.png');
  assert.equal(await logHas(page, 'Command timed out: pick_image_file'), false);
});

test('screen target: before a scan "Apply" only fills the list; the second sends the chosen screen', async () => {
  const page = await ready();
  await select(page, 'scr');
  assert.deepEqual(await page.$$eval('#screenTarget option', (o) => o.map((e) => e.textContent)), ['No devices']);
  let since = await callCount();
  await page.click('#btnApplyScreenTarget');
  await until(page, () => document.getElementById('logs').textContent.includes('No capturable screens are available right now.'));
  assert.equal((await callsSince(since)).some((c) => c.name === 'set_source_capture_target'), false);
  const option = await page.$eval('#screenTarget option', (o) => ({ text: o.textContent, value: o.value }));
  assert.match(option.value, /^display:\d+$/);
  assert.match(option.text, / \(1280×720\)$/, 'the real screen with its size');

  since = await callCount();
  await page.click('#btnApplyScreenTarget');
  await until(page, (v) => document.getElementById('logs').textContent.includes(`Screen target applied: ${v}`), option.value);
  const sent = (await callsSince(since)).filter((c) => c.name === 'set_source_capture_target');
  assert.deepEqual(sent.map((c) => c.args), [{ sceneId: 's1', sourceId: 'scr', targetId: option.value }]);
});

test('window target with no window open: reported as a blocked capture, no command', async () => {
  const page = await ready();
  await select(page, 'win');
  const since = await callCount();
  await page.click('#btnApplyWindowTarget');
  await until(page, () => document.getElementById('logs').textContent.includes('No windows were detected by the capture runtime.'));
  assert.equal((await callsSince(since)).some((c) => c.name === 'set_source_capture_target'), false);
  assert.equal(await page.$eval('#windowTargetEmpty', (e) => e.style.display), 'block');
});

test('a window title made of markup reaches the page as text, and the window can be captured', async () => {
  const title = '<img src=x onerror="window.__pwned=1"><b>Evil</b>';
  const win = spawn('xmessage', ['-title', title, 'hello'], { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore' });
  try {
    const page = await ready();
    await select(page, 'gam');
    await until(page, async () => {
      document.getElementById('btnRefreshWindowList').click();
      await new Promise((r) => setTimeout(r, 200));
      return document.getElementById('windowTarget').options[0].value.startsWith('window:');
    }, null, { what: 'the window in the list' });
    const seen = await page.evaluate(() => ({
      texts: [...document.getElementById('windowTarget').options].map((o) => o.textContent),
      markup: document.querySelectorAll('#inspectorBody img, #inspectorBody b').length,
      pwned: window.__pwned,
      empty: document.getElementById('windowTargetEmpty').style.display,
    }));
    assert.ok(seen.texts.includes(title), JSON.stringify(seen.texts));
    assert.deepEqual([seen.markup, seen.pwned, seen.empty], [0, undefined, 'none']);

    const value = await page.$eval('#windowTarget', (s) => [...s.options].find((o) => o.textContent.includes('Evil')).value);
    await page.selectOption('#windowTarget', value);
    await page.click('#btnApplyWindowTarget');
    await until(page, (v) => document.getElementById('logs').textContent.includes(`Window target applied: ${v}`), value,
      { what: 'the window target applied' });
    const scenes = await page.evaluate(() => window.__ORVEX__.core.invoke('get_scenes'));
    assert.equal(scenes[0].sources.find((s) => s.id === 'gam').config.targetId, value);
    assert.equal(await page.$eval('#permissionBanner', (b) => b.style.display), 'none', 'both kinds ready now');
  } finally {
    await endChild(win);
  }
});
