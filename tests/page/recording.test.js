// Recording, studio mode, transitions and global hotkeys in the page, against
// the real native side: a real recording read back by ffprobe (also after a
// page reload), studio mode with its events, the transition stored, and hotkeys
// captured in the page, registered on a private X server and pressed there.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, test } from 'node:test';
import {
  hostCallsWhen, logHas, logRows, until, usePages, waitForReady,
} from './harness.js';
import { endChild, ffprobe, startXvfb } from './services.js';

let xvfb;
const pages = usePages(async () => {
  xvfb = await startXvfb();
  return { hotkeys: true, env: xvfb.env };
});
after(async () => xvfb?.stop());

const binDir = process.env.ORVEX_TEST_BIN_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build/tests');
const recordings = mkdtempSync(path.join(tmpdir(), 'orvex-rec-'));
after(() => rmSync(recordings, { recursive: true, force: true }));

async function ready(options) {
  const opened = await pages.open(options);
  await waitForReady(opened.page);
  return opened.page;
}

const native = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__ORVEX__.core.invoke(c, a), [cmd, args]);
const pageState = (page, field) => page.evaluate(async (f) => (await import('/modules/store.js')).snapshot()[f], field);
// A function of the recording, studio and hotkey rules and actions; the fields' parse and the
// transition's apply take the offscreen fields as the settings save does.
const mod = (page, fn, ...args) => page.evaluate(async ([f, a]) => {
  const rules = await import('/modules/tables/studio.js');
  const settings = await import('/modules/actions/settings.js');
  const { readSettingsFields } = await import('/modules/views/recording.js');
  const m = {
    ...rules,
    ...(await import('/modules/actions/recording.js')),
    transitionFromFields: () => rules.transitionOf(readSettingsFields().transition),
    recordingFromFields: () => rules.recordingOf(readSettingsFields().recording),
    applyTransitionConfig: () => settings.applyTransitionConfig(rules.transitionOf(readSettingsFields().transition)),
  };
  return m[f](...a);
}, [fn, args]);
const click = (page, selector) => page.$eval(selector, (el) => el.click());
const since = async () => (await pages.host.calls()).length;
// The commands sent since `from`, without the one-second stats poll.
const POLLS = ['get_perf_metrics', 'get_stream_status'];
const callsFrom = async (from) => (await pages.host.calls()).slice(from).filter((c) => !POLLS.includes(c.name));
const xdotool = (...args) => spawnSync('xdotool', args, { env: { ...process.env, ...xvfb.env } });

// The stored scenes are made `names`, in order, and the page reads them again.
async function withScenes(page, names) {
  let scenes = await native(page, 'get_scenes');
  for (const name of names.slice(scenes.length)) await native(page, 'create_scene', { name });
  for (const extra of scenes.slice(names.length)) await native(page, 'delete_scene', { sceneId: extra.id });
  scenes = await native(page, 'get_scenes');
  for (let i = 0; i < names.length; i += 1) await native(page, 'rename_scene', { sceneId: scenes[i].id, newName: names[i] });
  await page.evaluate(async () => (await import('/modules/actions/scenes.js')).refreshScenes());
  return (await native(page, 'get_scenes')).slice(0, names.length);
}

test('the recording clock, the studio preview pick and the action labels, by table', async () => {
  const page = await ready();
  const clock = [[0, '00:00'], [59, '00:59'], [60, '01:00'], [3599, '59:59'], [3600, '60:00'], [6000, '100:00'], [59.99, '00:59']];
  for (const [seconds, text] of clock) assert.equal(await mod(page, 'formatRecordingClock', seconds), text, `${seconds} s`);
  const scenes = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
  for (const [list, active, expected] of [[scenes, 'c', 'a'], [scenes, 'a', 'b'], [scenes, 'gone', 'a'],
    [[{ id: 'a' }], 'a', 'a'], [[], null, null]]) {
    const picked = await mod(page, 'studioPreviewSceneFor', list, active);
    assert.equal(picked?.id ?? null, expected, `${list.length} scenes, ${active} active`);
  }
  // The table: labels, an action without one, an empty accelerator, the clear button.
  await pages.host.script({ get_hotkeys: { result: [{ action: 'scene_12', accelerator: 'F12' },
    { action: 'mute_toggle', accelerator: '' }, { action: 'my_action', accelerator: 'Alt+X' }] } });
  await mod(page, 'loadHotkeys');
  const rows = await page.$$eval('#hotkeyRows tr', (trs) => trs.map((tr) => {
    const key = tr.querySelector('.hotkey-cell');
    const clear = tr.querySelector('button[data-clear]');
    return [tr.cells.length, tr.cells[0].textContent, key.dataset.action, key.textContent, key.title,
      clear.dataset.clear, clear.textContent, clear.style.fontSize, clear.style.padding];
  }));
  // The stored bindings first, then every action of the default list that has none, unbound.
  assert.deepEqual(rows.slice(0, 4), [
    [3, 'scene_12', 'scene_12', 'F12', 'Click to rebind', 'scene_12', 'Clear', '10px', '2px 6px'],
    [3, 'Mute Toggle', 'mute_toggle', '—', 'Click to rebind', 'mute_toggle', 'Clear', '10px', '2px 6px'],
    [3, 'my_action', 'my_action', 'Alt+X', 'Click to rebind', 'my_action', 'Clear', '10px', '2px 6px'],
    [3, 'Scene 1', 'scene_1', '—', 'Click to rebind', 'scene_1', 'Clear', '10px', '2px 6px'],
  ]);
  const labels = await page.evaluate(async () => Object.keys((await import('/modules/tables/studio.js')).ACTION_LABELS));
  assert.deepEqual(rows.slice(3).map((r) => r[2]), labels.filter((a) => a !== 'mute_toggle'));
  await pages.host.script({});
});

// The editor against the native side, step by step from an empty list (as a
// first run has): [what, the step, the cells of scene_1, scene_2 and
// record_toggle afterwards, the stored bindings afterwards, a log line].
const EDITS = [
  ['nothing bound: every default action has a row', async () => {}, ['—', '—', '—'], []],
  ['a key set', async (page) => capture(page, 'scene_1', 'F1'), ['F1', '—', '—'], [['scene_1', 'F1']],
    'Hotkey set: scene_1 = F1'],
  ['the key moved to another action', async (page) => capture(page, 'scene_2', 'F1'), ['—', 'F1', '—'],
    [['scene_1', ''], ['scene_2', 'F1']], 'Hotkey set: scene_2 = F1 (F1 moved from scene_1)'],
  ['a key cleared', async (page) => click(page, 'button[data-clear="scene_2"]'), ['—', '—', '—'],
    [['scene_1', ''], ['scene_2', '']]],
  ['the page reloaded', async () => reopen(), ['—', '—', '—'],
    [['scene_1', ''], ['scene_2', '']]],
  ['a cleared action bound again in its place', async (page) => capture(page, 'scene_2', 'F7'), ['—', 'F7', '—'],
    [['scene_1', ''], ['scene_2', 'F7']]],
  ['an action never stored bound', async (page) => capture(page, 'record_toggle', 'F8'), ['—', 'F7', 'F8'],
    [['scene_1', ''], ['scene_2', 'F7'], ['record_toggle', 'F8']]],
];

// A new page in place of the open one: the editor as a reload shows it.
async function reopen() {
  await pages.closePage();
  return ready();
}

async function capture(page, action, key) {
  await click(page, `.hotkey-cell[data-action="${action}"]`);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press(key);
  await until(page, () => !document.querySelector('.hotkey-cell.listening'));
}

test('the hotkey editor: set, move a key between actions, clear, reload; every action keeps its row', async () => {
  let page = await ready();
  const settings = await native(page, 'get_settings');
  await native(page, 'save_settings', { settings: { ...settings, hotkeys: [] } });
  page = await reopen();
  try {
    for (const [what, step, shown, stored, logged] of EDITS) {
      page = (await step(page)) || page;
      await until(page, (want) => ['scene_1', 'scene_2', 'record_toggle']
        .map((a) => document.querySelector(`.hotkey-cell[data-action="${a}"]`)?.textContent).join() === want.join(),
      shown, { what });
      assert.equal(await page.$$eval('#hotkeyRows tr', (trs) => trs.length), 14, what);
      assert.deepEqual((await native(page, 'get_hotkeys')).map((b) => [b.action, b.accelerator]), stored, what);
      if (logged) assert.ok(await logHas(page, logged), what);
    }
  } finally {
    await native(page, 'save_settings', { settings });  // the other tests' bindings as they were
  }
});

// [keys pressed while the capture waits, the accelerator sent]
const CAPTURES = [
  ['Control+Shift+KeyR', 'CmdOrCtrl+Shift+R'],
  ['Meta+Shift+KeyR', 'CmdOrCtrl+Shift+R'],
  ['F9', 'F9'],
  ['Alt+Digit2', 'Alt+2'],
  ['Space', 'Space'],
  ['Escape', 'Escape'],
  ['Numpad1', 'Numpad1'],
  ['Control+Alt+Shift+Minus', 'CmdOrCtrl+Alt+Shift+Minus'],
  ['Digit1', '1'],
];

test('a captured key press becomes the accelerator, ahead of the keyboard map', async () => {
  const page = await ready();
  await withScenes(page, ['One', 'Two']);
  await native(page, 'set_hotkey', { binding: { action: 'scene_2', accelerator: 'F2' } });
  await mod(page, 'loadHotkeys');
  for (const [keys, accelerator] of CAPTURES) {
    await click(page, '.hotkey-cell[data-action="scene_2"]');
    assert.equal(await page.textContent('.hotkey-cell[data-action="scene_2"]'), 'Press key…');
    assert.equal(await pageState(page, 'hotkeyListeningAction'), 'scene_2');
    const from = await since();
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press(keys);
    await until(page, (a) => document.querySelector('.hotkey-cell[data-action="scene_2"]').textContent === a, accelerator,
      { what: `${keys} captured` });
    const calls = await callsFrom(from);
    // Nothing else saw the key: no scene switch (F-keys, digits), no source toggle.
    assert.deepEqual(calls.map((c) => c.name), ['set_hotkey'], keys);
    assert.deepEqual(calls[0].args, { binding: { action: 'scene_2', accelerator } }, keys);
    assert.equal(await page.$eval('.hotkey-cell[data-action="scene_2"]', (c) => c.classList.contains('listening')), false);
    assert.equal(await pageState(page, 'hotkeyListeningAction'), null);
    assert.ok(await logHas(page, `Hotkey set: scene_2 = ${accelerator}`), keys);
  }
  // One capture at a time: a second cell's click while the first waits changes nothing.
  await native(page, 'set_hotkey', { binding: { action: 'scene_1', accelerator: 'F1' } });
  await mod(page, 'loadHotkeys');
  await click(page, '.hotkey-cell[data-action="scene_1"]');
  await click(page, '.hotkey-cell[data-action="scene_2"]');
  assert.equal(await page.textContent('.hotkey-cell[data-action="scene_2"]'), '1');
  assert.equal(await pageState(page, 'hotkeyListeningAction'), 'scene_1');
  await page.keyboard.press('F4');
  await until(page, () => document.querySelector('.hotkey-cell[data-action="scene_1"]').textContent === 'F4');
  const stored = await native(page, 'get_hotkeys');
  assert.deepEqual(stored.filter((b) => b.action.startsWith('scene_')),
    [{ action: 'scene_2', accelerator: '1' }, { action: 'scene_1', accelerator: 'F4' }]);
});

test('a captured key is registered on the X server and its press switches the scene', async () => {
  const page = await ready();
  const scenes = await withScenes(page, ['One', 'Two', 'Three']);
  await native(page, 'set_hotkey', { binding: { action: 'scene_3', accelerator: '' } });
  await mod(page, 'loadHotkeys');
  await click(page, '.hotkey-cell[data-action="scene_3"]');
  await page.keyboard.press('Control+Shift+KeyJ');
  await until(page, () => document.querySelector('.hotkey-cell[data-action="scene_3"]').textContent === 'CmdOrCtrl+Shift+J');
  const from = await since();
  assert.equal(xdotool('key', 'ctrl+shift+j').status, 0);
  await until(page, async (id) => (await import('/modules/store.js')).snapshot().activeSceneId === id, scenes[2].id,
    { what: 'the hotkey switching to the third scene' });
  const calls = await callsFrom(from);
  assert.deepEqual(calls.find((c) => c.name === 'set_active_scene')?.args, { sceneId: scenes[2].id });
});

// A program that holds `accelerator` on the test's X server until stopped.
async function grabKey(accelerator) {
  const child = spawn(path.join(binDir, 'test_helper_key_grabber'), [accelerator],
    { env: { ...process.env, ...xvfb.env }, stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  assert.equal(line, 'grabbed');
  return { stop: async () => { child.stdin.end(); await endChild(child); } };
}

test('a key another program holds is refused: the failure is shown and the previous binding stays', async () => {
  const page = await ready();
  await withScenes(page, ['One', 'Two']);
  await native(page, 'set_hotkey', { binding: { action: 'scene_2', accelerator: 'F6' } });
  await mod(page, 'loadHotkeys');
  const grabber = await grabKey('F11');
  try {
    await click(page, '.hotkey-cell[data-action="scene_2"]');
    await page.keyboard.press('F11');
    await until(page, () => document.querySelector('.hotkey-cell[data-action="scene_2"]').textContent === 'Error');
    const failure = (await logRows(page)).find((r) => r.text.includes('Failed to set hotkey: '));
    assert.equal(failure?.level, 'error');
    assert.match(failure.text,
      /Failed to set hotkey: Failed to register hotkey 'F11' for action 'scene_2': hotkey F11 is already taken by another program$/);
    const stored = await native(page, 'get_hotkeys');
    assert.equal(stored.find((b) => b.action === 'scene_2').accelerator, 'F6');
    // The previous key is still registered: its press still reaches the page.
    await page.evaluate(async () => {
      window.__hk = [];
      await window.__ORVEX__.event.listen('hotkey:action', (e) => window.__hk.push(e.payload));
    });
    assert.equal(xdotool('key', 'F6').status, 0);
    await until(page, () => window.__hk.includes('scene_2'), null, { what: 'F6 still bound' });
  } finally {
    await grabber.stop();
  }
});

test('a pressed hotkey action runs the matching page action, or nothing', async () => {
  const page = await ready();
  const scenes = await withScenes(page, ['One', 'Two']);
  await page.evaluate(async (id) => {
    (await import('/modules/store.js')).update('scenes', (state) => {
      state.activeSceneId = id;
      state.selectedSourceId = null;
    });
  }, scenes[0].id);
  // [action, the command it sends, or null]
  const cases = [
    ['scene_2', 'set_active_scene', { sceneId: scenes[1].id }],
    ['scene_3', null],
    ['scene_0', null],
    ['studio_cut', null],
    ['mute_toggle', null],
    ['jump', null],
    ['scene_2', 'set_active_scene', { sceneId: scenes[1].id }],
  ];
  // Events are taken in order, so a press that sends nothing is followed by
  // a switch to the other scene as a marker: once the marker's command is in,
  // the press had its turn. A switch to the scene already active sends nothing.
  let active = 0;
  // A switch is taken only once the one before it has been answered.
  const settled = (id) => until(page, async (want) => {
    const now = (await import('/modules/store.js')).snapshot();
    return now.activeSceneId === want && !now.switchingScene;
  }, id, { what: 'the switch answered' });
  const sent = async (from, count) => {
    const end = Date.now() + 15000;
    let calls = await callsFrom(from);
    while (calls.length < count && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 50));
      calls = await callsFrom(from);
    }
    return calls.map((c) => [c.name, c.args]);
  };
  for (const [action, command, args] of cases) {
    const from = await since();
    await pages.host.emit('hotkey:action', action);
    if (command) {
      assert.deepEqual((await sent(from, 1))[0], [command, args], action);
      active = scenes.findIndex((s) => s.id === args.sceneId);
    } else {
      active = 1 - active;
      await pages.host.emit('hotkey:action', `scene_${active + 1}`);
      assert.deepEqual(await sent(from, 1), [['set_active_scene', { sceneId: scenes[active].id }]], action);
    }
    await settled(scenes[active].id);
  }
  // A twelfth scene is reached too.
  const twelve = await withScenes(page, Array.from({ length: 12 }, (_, i) => `S${i + 1}`));
  const from = await since();
  await pages.host.emit('hotkey:action', 'scene_12');
  // The page shows the switch before it sends it: wait for the command itself.
  const switched = (calls) => calls.some((c) => c.name === 'set_active_scene' && c.args?.sceneId === twelve[11].id);
  assert.ok(switched(await hostCallsWhen(pages.host, from, switched)), 'scene_12 switches to the twelfth scene');
});

test('studio mode, cut and swap follow the native side and its events', async () => {
  const page = await ready();
  const [a, b, c] = await withScenes(page, ['A', 'B', 'C']);
  await page.evaluate(async () => {
    window.__ev = [];
    for (const name of ['studio:enabled', 'studio:disabled', 'scene:active_changed']) {
      await window.__ORVEX__.event.listen(name, (e) => window.__ev.push([name, e.payload]));
    }
  });
  await native(page, 'set_active_scene', { sceneId: c.id });
  await page.evaluate(async (id) => {
    (await import('/modules/store.js')).update('scenes', (state) => { state.activeSceneId = id; });
  }, c.id);
  const events = async (n) => {
    await until(page, (k) => window.__ev.length >= k, n, { what: `${n} studio events` });
    return page.evaluate(() => window.__ev.splice(0));
  };
  await events(1);

  // C active: A is the preview scene.
  await click(page, '#btnStudioMode');
  await until(page, () => document.getElementById('btnStudioMode').textContent === 'Exit Studio');
  assert.deepEqual(await events(1), [['studio:enabled', null]]);
  assert.equal(await pageState(page, 'studioPreviewSceneId'), a.id);
  assert.equal(await pageState(page, 'studioMode'), true);
  assert.ok(await logHas(page, 'Studio mode: preview → "A"'));
  assert.deepEqual(await page.$$eval('#studioPreviewScene option', (os) => os.map((o) => [o.value, o.textContent, o.selected])),
    [[a.id, 'A', true], [b.id, 'B', false], [c.id, 'C', false]]);
  for (const id of ['btnCutToProgram', 'btnSwapPreview', 'studioPreviewScene', 'studioPreviewWrap']) {
    assert.equal(await page.$eval(`#${id}`, (el) => el.style.display), '', id);
  }

  // Cut: A on programme, C in preview; the native side says the same, and
  // the scene bar marks A as a scene switch does.
  const marked = () => page.$$eval('#sceneBar .scene-chip.active', (cs) => cs.map((x) => x.dataset.id));
  await click(page, '#btnCutToProgram');
  assert.deepEqual(await events(1), [['scene:active_changed', a.id]]);
  await until(page, () => document.getElementById('logs').textContent.includes('Cut to program'));
  assert.deepEqual([await pageState(page, 'activeSceneId'), await pageState(page, 'studioPreviewSceneId')], [a.id, c.id]);
  assert.equal(await page.$eval('#studioPreviewScene', (s) => s.value), c.id);
  assert.deepEqual(await marked(), [a.id]);
  assert.equal(await page.textContent('#activeScenePill'), 'A');
  // The studio_cut hotkey cuts back while studio mode is on.
  await pages.host.emit('hotkey:action', 'studio_cut');
  assert.deepEqual(await events(1), [['scene:active_changed', c.id]]);
  await until(page, async (id) => (await import('/modules/store.js')).snapshot().activeSceneId === id, c.id,
    { what: 'the page after the hotkey cut' });
  // Swap: the same exchange.
  await click(page, '#btnSwapPreview');
  assert.deepEqual(await events(1), [['scene:active_changed', a.id]]);
  await until(page, () => document.getElementById('logs').textContent.includes('Preview/Program swapped'));
  assert.deepEqual([await pageState(page, 'activeSceneId'), await pageState(page, 'studioPreviewSceneId')], [a.id, c.id]);
  assert.deepEqual(await marked(), [a.id]);
  assert.equal((await native(page, 'get_scenes')).length, 3);
  // A swap back marks C, and the source list is C's (empty here).
  await click(page, '#btnSwapPreview');
  assert.deepEqual(await events(1), [['scene:active_changed', c.id]]);
  await until(page, (id) => document.querySelector('#sceneBar .scene-chip.active')?.dataset.id === id, c.id,
    { what: 'C marked after the swap' });
  assert.equal(await page.textContent('#activeScenePill'), 'C');
  await click(page, '#btnSwapPreview');
  assert.deepEqual(await events(1), [['scene:active_changed', a.id]]);
  await until(page, (id) => document.querySelector('#sceneBar .scene-chip.active')?.dataset.id === id, a.id);

  // Another preview scene from the list: off and on again with it.
  const from = await since();
  await page.$eval('#studioPreviewScene', (s, v) => { s.value = v; s.dispatchEvent(new Event('change')); }, b.id);
  assert.deepEqual(await events(2), [['studio:disabled', null], ['studio:enabled', null]]);
  assert.deepEqual((await callsFrom(from)).map((x) => [x.name, x.args]),
    [['disable_studio_mode', {}], ['enable_studio_mode', { previewSceneId: b.id }]]);
  assert.equal(await pageState(page, 'studioPreviewSceneId'), b.id);

  // Off: the controls hide again.
  const studioShown = async (shown) => {
    for (const id of ['btnCutToProgram', 'btnSwapPreview', 'studioPreviewScene', 'studioPreviewWrap']) {
      assert.equal(await page.$eval(`#${id}`, (el) => el.style.display), shown ? '' : 'none', id);
    }
  };
  await click(page, '#btnStudioMode');
  await until(page, () => document.getElementById('btnStudioMode').textContent === 'Studio');
  assert.deepEqual(await events(1), [['studio:disabled', null]]);
  assert.equal(await pageState(page, 'studioPreviewSceneId'), null);
  await studioShown(false);

  // On again (B after A in preview), then B deleted: the native side ends
  // studio mode with its event, and the page shows it off.
  await click(page, '#btnStudioMode');
  assert.deepEqual(await events(1), [['studio:enabled', null]]);
  assert.equal(await pageState(page, 'studioPreviewSceneId'), b.id);
  await native(page, 'delete_scene', { sceneId: b.id });
  assert.deepEqual(await events(1), [['studio:disabled', null]]);
  await until(page, () => document.getElementById('btnStudioMode').textContent === 'Studio',
    undefined, { what: 'studio mode shown off' });
  assert.deepEqual([await pageState(page, 'studioMode'), await pageState(page, 'studioPreviewSceneId')], [false, null]);
  await studioShown(false);
  // A cut now is refused and changes no id.
  await click(page, '#btnCutToProgram');
  await until(page, () => document.getElementById('logs').textContent.includes('Studio mode not active'));
  assert.equal(await pageState(page, 'activeSceneId'), a.id);
  // The studio_cut hotkey does nothing now.
  const after = await since();
  await pages.host.emit('hotkey:action', 'studio_cut');
  await page.waitForTimeout(300);
  assert.ok(!(await callsFrom(after)).some((x) => x.name === 'cut_to_program'));
});

test('studio mode without any scene warns and sends nothing', async () => {
  await pages.host.script({ get_scenes: { result: [] } });
  const page = await ready();
  const from = await since();
  await click(page, '#btnStudioMode');
  await until(page, () => document.getElementById('logs').textContent.includes('Need at least one scene for studio mode'));
  const row = (await logRows(page)).find((r) => r.text.includes('Need at least one scene'));
  assert.equal(row.level, 'warn');
  assert.equal(await page.textContent('#statusText'), 'Ready');
  assert.ok(!(await callsFrom(from)).some((x) => x.name.includes('studio')));
});

test('the transition fields are stored and read back with the settings', async () => {
  const page = await ready();
  for (const [kind, duration] of [['fade', '750'], ['slide_left', '0'], ['cut', '500']]) {
    await page.$eval('#transitionKind', (s, v) => { s.value = v; }, kind);
    await page.$eval('#transitionDuration', (i, v) => { i.value = v; }, duration);
    await mod(page, 'applyTransitionConfig');
    const settings = await native(page, 'get_settings');
    assert.deepEqual(settings.transition, { kind, duration_ms: Number(duration) }, kind);
  }
  // What the fields give when they hold something the settings cannot take.
  const fields = async (values, fn) => {
    await page.evaluate((v) => { for (const [id, value] of Object.entries(v)) document.getElementById(id).value = value; }, values);
    return mod(page, fn);
  };
  for (const [duration, expected] of [['-5', 500], ['', 500], ['750.9', 750], ['0', 0]]) {
    assert.deepEqual(await fields({ transitionKind: 'fade', transitionDuration: duration }, 'transitionFromFields'),
      { kind: 'fade', duration_ms: expected }, duration);
  }
  for (const [format, crf, dir, expected] of [['mp4', '18', ' /tmp/rec ', { output_dir: '/tmp/rec', format: 'mp4', quality_crf: 18 }],
    ['mkv', '99', '', { output_dir: '', format: 'mkv', quality_crf: 23 }],
    ['mkv', '', '', { output_dir: '', format: 'mkv', quality_crf: 23 }]]) {
    assert.deepEqual(await fields({ recFormat: format, recCrf: crf, recOutputDir: dir }, 'recordingFromFields'), expected, crf);
  }
});

async function recordInto(page, dir) {
  const settings = await native(page, 'get_settings');
  await native(page, 'save_settings', { settings: { ...settings, recording: { output_dir: dir, format: 'mkv', quality_crf: 30 } } });
}

const untilLogged = (page, text) => until(page, (t) => document.getElementById('logs').textContent.includes(t), text,
  { what: `the log "${text}"` });

async function recordingShown(page) {
  return page.evaluate(() => [document.getElementById('btnRecord').classList.contains('recording'),
    document.getElementById('recIndicator').style.display]);
}

test('REC records a file with video frames; after a reload the page shows it running and REC stops it', async () => {
  const page = await ready();
  await recordInto(page, recordings);
  await click(page, '#btnRecord');
  await until(page, () => document.getElementById('btnRecord').classList.contains('recording'), null,
    { timeout: 20000, what: 'the recording start' });
  const file = await pageState(page, 'recordingPath');
  assert.ok(file.startsWith(recordings), file);
  // The native side's event may show the recording before the command's answer is logged.
  await untilLogged(page, `Recording → ${file}`);
  assert.deepEqual(await recordingShown(page), [true, 'inline-flex']);
  await until(page, () => document.getElementById('recTimer').textContent >= '00:02', null, { what: 'the clock at 2 s' });

  // A reload: the page asks the native side and shows the recording with its clock.
  await pages.host.loadStarted();
  await page.reload();
  await waitForReady(page);
  assert.deepEqual(await recordingShown(page), [true, 'inline-flex']);
  assert.equal(await pageState(page, 'recordingPath'), file);
  const clock = await page.textContent('#recTimer');
  assert.ok(clock >= '00:02', `the clock goes on from the native start: ${clock}`);
  assert.ok(await logHas(page, `Recording in progress → ${file}`));
  await page.waitForTimeout(1500);
  await click(page, '#btnRecord');
  await until(page, () => !document.getElementById('btnRecord').classList.contains('recording'), null,
    { timeout: 20000, what: 'the recording stop' });
  assert.deepEqual(await recordingShown(page), [false, 'none']);
  await untilLogged(page, 'Recording stopped');
  assert.equal((await native(page, 'get_recording_status')).active, false);
  const probe = await eventuallyProbe(file);
  const video = probe.streams.find((s) => s.codec_type === 'video');
  assert.ok(Number(video?.nb_read_frames) > 0, JSON.stringify(probe.streams));
});

// The file is finished by the recording's ffmpeg shortly after the stop.
async function eventuallyProbe(file) {
  let last;
  for (let i = 0; i < 20; i += 1) {
    try {
      return await ffprobe(file, { countFrames: true });
    } catch (err) {
      last = err;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
  throw last;
}

test('a page that lost track of a running recording takes it over at REC; the hotkey then stops it', async () => {
  const page = await ready();
  await recordInto(page, recordings);
  // Started behind the page's back, and the page's view put back to idle.
  const file = await native(page, 'start_recording');
  // Its event, which may come after the answer, shows it first.
  await until(page, () => document.getElementById('btnRecord').classList.contains('recording'), null,
    { what: 'the recording event' });
  await page.evaluate(async () => (await import('/modules/actions/recording.js')).showRecordingIdle());
  await page.waitForTimeout(1200);
  await click(page, '#btnRecord');
  await until(page, () => document.getElementById('btnRecord').classList.contains('recording'), null,
    { what: 'the running recording shown' });
  assert.equal(await pageState(page, 'recordingPath'), file);
  const row = (await logRows(page)).find((r) => r.text.includes('Recording already in progress'));
  assert.equal(row?.level, 'warn');
  assert.equal(await page.textContent('#statusText'), 'Ready', 'no failure shown');
  assert.ok((await page.textContent('#recTimer')) >= '00:01');
  await pages.host.emit('hotkey:action', 'record_toggle');
  await until(page, () => !document.getElementById('btnRecord').classList.contains('recording'), null,
    { timeout: 20000, what: 'the hotkey stopping the recording' });
  assert.equal((await native(page, 'get_recording_status')).active, false);
});

test('a failed start leaves the page idle; a stop while idle answers and shows idle', async () => {
  await pages.host.script({ start_recording: { error: "Cannot execute ffmpeg at '/nowhere/ffmpeg'" } });
  const page = await ready();
  await click(page, '#btnRecord');
  await until(page, () => document.getElementById('logs').textContent.includes("Cannot execute ffmpeg at '/nowhere/ffmpeg'"));
  assert.deepEqual(await recordingShown(page), [false, '']);
  assert.equal(await pageState(page, 'recording'), false);
  assert.equal(await page.textContent('#recTimer'), '00:00');
  // The page believes a recording runs while the native side records nothing: REC stops and shows idle.
  await pages.host.script({});
  await page.evaluate(async () => (await import('/modules/actions/recording.js')).showRecordingRunning('/gone.mkv', Date.now()));
  const from = await since();
  await click(page, '#btnRecord');
  await until(page, () => !document.getElementById('btnRecord').classList.contains('recording'));
  assert.deepEqual((await callsFrom(from)).map((c) => c.name), ['stop_recording']);
  assert.deepEqual(await recordingShown(page), [false, 'none']);
  await untilLogged(page, 'Recording stopped');
});
