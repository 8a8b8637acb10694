// The canvas editor and the live preview against the real native side: the
// geometry, the source boxes under the mouse, the keyboard nudges and their
// debounced commit, the preview's start and stop, and a real preview picture
// of a private X server's screen that follows a box dragged on the canvas.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { hostCallsWhen, logHas, logRows, outputDir, until, usePages, waitForReady } from './harness.js';
import { startXvfb } from './services.js';

const SCREEN_RGB = [255, 0, 255];  // what the X server's root shows
let xvfb;

const tf = (x, y, width, height) => ({ x, y, width, height, rotation: 0, opacity: 1 });
const source = (id, t, extra = {}) => ({
  id, name: `Box ${id}`, kind: 'image', transform: t, visible: true, preview_enabled: true, on_air_enabled: true,
  locked: false, config: {}, ...extra,
});
// The seeded transforms; every test starts from them again.
const SEED = {
  a: tf(0.3, 0.1, 0.2, 0.2),
  b: tf(0.5, 0.5, 0.3, 0.3),
  c: tf(0.1, 0.1, 0.1, 0.1),
  locked: tf(0.1, 0.6, 0.2, 0.2),
  z: tf(0.2, 0.2, 0.2, 0.2),
};
const STATE = {
  scenes: [
    { id: 'main', name: 'Main', sources: [source('a', SEED.a), source('b', SEED.b), source('c', SEED.c),
      source('locked', SEED.locked, { locked: true })] },
    { id: 'second', name: 'Second', sources: [source('z', SEED.z)] },
  ],
  active_scene_id: 'main',
  settings: {
    output: { width: 1920, height: 1080, fps: 30, video_bitrate: 2500, audio_bitrate: 128, encoder: 'libx264' },
    rtmp_targets: [], performance_mode: false, theme: 'dark',
  },
};

const pages = usePages(async () => {
  xvfb = await startXvfb({ width: 640, height: 360 });
  const rgb = `#${SCREEN_RGB.map((v) => v.toString(16).padStart(2, '0')).join('')}`;
  spawnSync('xsetroot', ['-solid', rgb], { env: { ...process.env, DISPLAY: xvfb.display } });
  return { env: xvfb.env, previewFrames: true, appdata: { 'orvex/state.json': JSON.stringify(STATE) } };
});
after(() => xvfb?.stop());

const commitsSince = async (since) => (await pages.host.calls()).slice(since)
  .filter((c) => c.name === 'update_source_transform').map((c) => c.args);
const near = (a, b) => Math.abs(a - b) < 1e-4;

// The page ready with the preview on, every seeded source back where it started and nothing selected.
async function readyPage(options) {
  const opened = await pages.open(options);
  const { page } = opened;
  await waitForReady(page);
  await until(page, () => document.getElementById('logs').textContent.includes('Preview started'), null,
    { what: 'the preview start' });
  await page.evaluate(async (seed) => {
    const scenes = await import('/modules/actions/scenes.js');
    const { update } = await import('/modules/store.js');
    for (const [sceneId, ids] of [['main', ['a', 'b', 'c', 'locked']], ['second', ['z']]]) {
      for (const id of ids) {
        await window.__ORVEX__.core.invoke('update_source_transform', { sceneId, sourceId: id, transform: seed[id] });
      }
    }
    await scenes.refreshScenes();
    update('selection', (state) => {
      state.selectedSourceIds = [];
      state.selectedSourceId = null;
    });
  }, SEED);
  return page;
}

const boxCentre = async (page, id) => {
  const r = await page.locator(`#viewportLayer .viewport-source[data-source-id="${id}"]`).boundingBox();
  return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
};
const layerSize = (page) => page.locator('#viewportLayer').boundingBox();
const pageSources = (page) => page.evaluate(async () => {
  const { activeSources } = await import('/modules/selectors.js');
  return Object.fromEntries(activeSources((await import('/modules/store.js')).snapshot()).map((s) => [s.id, s.transform]));
});
const selection = (page) => page.evaluate(async () => (await import('/modules/store.js')).snapshot().selectedSourceIds);

async function drag(page, from, dxPx, dyPx, modifiers = []) {
  for (const key of modifiers) await page.keyboard.down(key);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  if (dxPx || dyPx) await page.mouse.move(from.x + dxPx, from.y + dyPx, { steps: 4 });
  await page.mouse.up();
  for (const key of modifiers) await page.keyboard.up(key);
}

// [case, source transform (or absent), normalised transform]
const NORMALISED = [
  ['absent transform', undefined, tf(0, 0, 1, 1)],
  ['nulls take the defaults', { x: null, y: null, width: null, height: null, rotation: null, opacity: null },
    tf(0, 0, 1, 1)],
  ['size under the smallest box', tf(0.2, 0.2, 0.01, 0), tf(0.2, 0.2, 0.05, 0.05)],
  ['size settles first and bounds the position', tf(0.9, 0.95, 0.5, 0.2), tf(0.5, 0.8, 0.5, 0.2)],
  ['negative position', tf(-0.3, -1, 0.4, 0.4), tf(0, 0, 0.4, 0.4)],
  ['oversized', tf(0.5, 0.5, 3, 2), tf(0, 0, 1, 1)],
  ['rotation unbounded, opacity clamped', { ...tf(0, 0, 1, 1), rotation: 725, opacity: 4 },
    { ...tf(0, 0, 1, 1), rotation: 725 }],
  ['numbers as text', { x: '0.25', y: '0.5', width: '0.5', height: '0.25', rotation: '-90', opacity: '0.5' },
    { ...tf(0.25, 0.5, 0.5, 0.25), rotation: -90, opacity: 0.5 }],
];
// [value, step or absent, snapped]
const SNAPS = [[0.313, undefined, 0.32], [0.01, undefined, 0.02], [0.0099, undefined, 0], [0.97, undefined, 0.98],
  [0.3, 0.25, 0.25], [0.375, 0.25, 0.5], [-0.013, undefined, -0.02]];

test('canvas geometry: normalised transforms, the grid, and which key targets keep their keys', async () => {
  const opened = await pages.open();
  const { page } = opened;
  await waitForReady(page);
  const got = await page.evaluate(async ({ normalised, snaps }) => {
    const canvas = await import('/modules/tables/geometry.js');
    const div = document.createElement('div');
    const editable = document.createElement('div');
    editable.contentEditable = 'true';
    document.body.append(div, editable);
    const kinds = { input: 'input', textarea: 'textarea', select: 'select', button: 'button' };
    const targets = Object.fromEntries(Object.entries(kinds)
      .map(([k, tag]) => [k, canvas.shouldIgnoreViewportHotkeys(document.createElement(tag))]));
    Object.assign(targets, { div: canvas.shouldIgnoreViewportHotkeys(div),
      editable: canvas.shouldIgnoreViewportHotkeys(editable), none: canvas.shouldIgnoreViewportHotkeys(null),
      window: canvas.shouldIgnoreViewportHotkeys(window) });
    const input = { transform: { x: 2, y: 2, width: 2, height: 2, rotation: 0, opacity: 2 } };
    const copy = JSON.stringify(input);
    canvas.normalizedTransform(input);
    return {
      normalised: normalised.map(([, t]) => canvas.normalizedTransform(t === undefined ? { id: 'n' } : { transform: t })),
      snaps: snaps.map(([v, step]) => canvas.snapToGrid(v, step)),
      targets,
      untouched: JSON.stringify(input) === copy,
    };
  }, { normalised: NORMALISED, snaps: SNAPS });
  NORMALISED.forEach(([what, , want], i) => {
    for (const key of Object.keys(want)) assert.ok(near(got.normalised[i][key], want[key]), `${what}: ${key}`);
  });
  SNAPS.forEach(([v, step, want], i) => assert.ok(near(got.snaps[i], want), `snap ${v} by ${step}: ${got.snaps[i]}`));
  assert.deepEqual(got.targets, { input: true, textarea: true, select: true, button: true, div: false,
    editable: true, none: false, window: false });
  assert.ok(got.untouched, 'normalising changes nothing');
});

test('boxes: one per visual source in list order, placed from the normalised transform, names as text', async () => {
  const page = await readyPage();
  const boxes = await page.evaluate(async () => {
    const { update } = await import('/modules/store.js');
    const { activeScene } = await import('/modules/selectors.js');
    const scenes = await import('/modules/actions/scenes.js');
    update('sources', (state) => activeScene(state).sources.push({ id: 'mic', name: 'Mic', kind: 'audio_input', transform: {}, visible: true },
      { id: 'odd', name: '<b>x</b>', kind: 'text', visible: false, transform: { x: 0.9, y: 0, width: 0.456789, height: 2,
        rotation: 15, opacity: 0.5 } }));
    scenes.selectSource('odd');
    const read = () => [...document.querySelectorAll('#viewportLayer > .viewport-source')].map((b) => ({
      id: b.dataset.sourceId, cls: b.className, left: b.style.left, top: b.style.top, width: b.style.width,
      height: b.style.height, transform: b.style.transform, opacity: b.style.opacity,
      label: b.querySelector('.viewport-label').textContent, bold: b.querySelectorAll('b').length,
      controls: [...b.querySelectorAll('[data-role="controls"] .viewport-controls-row button')]
        .map((k) => [k.textContent, k.title, k.dataset.vAction, k.dataset.sourceId]),
      last: b.lastElementChild.className + ':' + b.lastElementChild.dataset.mode,
    }));
    const withMic = read();
    update('sources', (state) => {
      state.activeSceneId = 'audio';
      state.scenes = [{ id: 'audio', name: 'Audio', sources: [{ id: 'mic', name: 'Mic', kind: 'audio_input' }] }];
    });
    return { withMic, audioOnly: document.getElementById('viewportLayer').childElementCount };
  });
  assert.deepEqual(boxes.withMic.map((b) => b.id), ['a', 'b', 'c', 'locked', 'odd']);
  const odd = boxes.withMic[4];
  assert.deepEqual([odd.cls, odd.left, odd.top, odd.width, odd.height, odd.transform, odd.opacity],
    ['viewport-source selected hidden undrawn', '54.32%', '0%', '45.68%', '100%', 'rotate(15deg)', '0.5']);
  assert.deepEqual([odd.label, odd.bold, odd.last], ['<b>x</b>', 0, 'viewport-handle:resize']);
  assert.deepEqual(odd.controls, [['-', 'Send backward', 'down', 'odd'], ['+', 'Bring forward', 'up', 'odd'],
    ['Back', 'Send to back', 'back', 'odd'], ['Front', 'Bring to front', 'front', 'odd']]);
  assert.deepEqual(boxes.withMic.slice(0, 4).map((b) => b.controls.length), [0, 0, 0, 0], 'controls on the primary only');
  assert.deepEqual([boxes.withMic[0].left, boxes.withMic[0].top, boxes.withMic[0].width], ['30%', '10%', '20%']);
  assert.equal(boxes.audioOnly, 0, 'a scene of audio inputs leaves the layer empty');
});

test('pointer: locked boxes stay put, a still click commits once, modifiers only select, group moves and resizes',
  async () => {
    const page = await readyPage();
    const layer = await layerSize(page);
    let since = (await pages.host.calls()).length;

    // A locked box neither selects nor drags.
    await drag(page, await boxCentre(page, 'locked'), 80, 40);
    assert.deepEqual(await selection(page), []);
    assert.deepEqual((await pageSources(page)).locked, SEED.locked);

    // Press and release without movement: the box alone is selected and sent once.
    await drag(page, await boxCentre(page, 'a'), 0, 0);
    await until(page, () => document.getElementById('logs').textContent.includes('Viewport updated: 1 source(s)'));
    assert.deepEqual(await selection(page), ['a']);
    let commits = await commitsSince(since);
    assert.deepEqual(commits, [{ sceneId: 'main', sourceId: 'a', transform: SEED.a }]);

    // Shift adds, Ctrl toggles; neither drags nor sends.
    since = (await pages.host.calls()).length;
    await drag(page, await boxCentre(page, 'b'), 60, 0, ['Shift']);
    await drag(page, await boxCentre(page, 'c'), 60, 0, ['Shift']);
    await drag(page, await boxCentre(page, 'locked'), 0, 0, ['Shift']);
    await drag(page, await boxCentre(page, 'c'), 0, 0, ['Control']);
    await drag(page, await boxCentre(page, 'c'), 0, 0, ['Control']);
    assert.deepEqual(await selection(page), ['a', 'b', 'c']);
    assert.deepEqual(await commitsSince(since), []);
    assert.deepEqual(await pageSources(page), { a: SEED.a, b: SEED.b, c: SEED.c, locked: SEED.locked });

    // A selected box moves the whole selection, each member stopping at the edges by itself.
    await page.evaluate(async () => {
      // A locked member of the selection stays where it is.
      (await import('/modules/store.js')).update('selection', (state) => { state.selectedSourceIds = ['a', 'b', 'c', 'locked']; });
    });
    since = (await pages.host.calls()).length;
    await drag(page, await boxCentre(page, 'a'), layer.width * 0.313, layer.height * -0.2);
    await until(page, () => document.getElementById('logs').textContent.includes('Viewport updated: 3 source(s)'));
    const moved = await pageSources(page);
    assert.ok(near(moved.a.x, 0.62) && near(moved.a.y, 0), `a: ${JSON.stringify(moved.a)}`);
    assert.ok(near(moved.b.x, 0.7) && near(moved.b.y, 0.3), `b stops at the right edge: ${JSON.stringify(moved.b)}`);
    assert.ok(near(moved.c.x, 0.42) && near(moved.c.y, 0), `c stops at the top: ${JSON.stringify(moved.c)}`);
    assert.deepEqual(moved.locked, SEED.locked);
    commits = await commitsSince(since);
    assert.deepEqual(commits.map((c) => c.sourceId).sort(), ['a', 'b', 'c']);
    assert.ok(commits.every((c) => c.sceneId === 'main' && near(c.transform.x, moved[c.sourceId].x)));

    // Resizing in a multi-selection changes the pressed box only: grid-snapped, the smallest size, the edges.
    const handle = async (id) => {
      const r = await page.locator(`#viewportLayer .viewport-source[data-source-id="${id}"] .viewport-handle`).boundingBox();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    };
    since = (await pages.host.calls()).length;
    await drag(page, await handle('b'), layer.width * -0.5, layer.height * 0.5);
    await until(page, () => document.getElementById('logs').textContent.split('Viewport updated: 1').length > 2);
    const resized = await pageSources(page);
    assert.ok(near(resized.b.x, 0.7) && near(resized.b.y, 0.3), 'the upper-left corner stays');
    assert.ok(near(resized.b.width, 0.05) && near(resized.b.height, 0.7), JSON.stringify(resized.b));
    assert.deepEqual([resized.a, resized.c], [moved.a, moved.c]);
    assert.deepEqual((await commitsSince(since)).map((c) => c.sourceId), ['b']);
    assert.deepEqual(await selection(page), ['a', 'b', 'c', 'locked']);
  });

test('pointer: an unselected box becomes the only selection and moves alone; a full-width box cannot move sideways',
  async () => {
    const page = await readyPage();
    const layer = await layerSize(page);
    await page.evaluate(async () => {
      const scenes = await import('/modules/actions/scenes.js');
      const { sourceById } = await import('/modules/selectors.js');
      scenes.selectSource('a');
      scenes.selectSource('b', { additive: true });
      (await import('/modules/store.js')).update('layout', (state) => {
        sourceById(state, 'c').transform = { x: 0, y: 0.4, width: 1, height: 0.2, rotation: 0, opacity: 1 };
      });
    });
    await drag(page, await boxCentre(page, 'c'), layer.width * 0.3, layer.height * 0.1);
    await until(page, () => document.getElementById('logs').textContent.includes('Viewport updated: 1 source(s)'));
    assert.deepEqual(await selection(page), ['c']);
    const after = await pageSources(page);
    assert.ok(near(after.c.x, 0) && near(after.c.y, 0.5), JSON.stringify(after.c));
    assert.deepEqual([after.a, after.b], [SEED.a, SEED.b]);

    // The order buttons of the primary box reorder through the scene list, and start no drag.
    await pages.host.script({ reorder_sources: { result: null } });
    const since = (await pages.host.calls()).length;
    await page.click('#viewportLayer .viewport-source[data-source-id="c"] [data-v-action="front"]');
    await new Promise((r) => setTimeout(r, 300));
    const calls = (await pages.host.calls()).slice(since);
    assert.deepEqual(calls.find((c) => c.name === 'reorder_sources')?.args,
      { sceneId: 'main', orderedIds: ['a', 'b', 'locked', 'c'] });
    assert.equal(calls.some((c) => c.name === 'update_source_transform'), false);
  });

test('boxes alike: the selected box wins its shared corner; one label per box, none over another, long names cut',
  async () => {
    const page = await readyPage();
    const layer = await layerSize(page);
    await page.evaluate(async () => {
      const { sourceById } = await import('/modules/selectors.js');
      (await import('/modules/store.js')).update('layout', (state) => {
        for (const id of ['a', 'b', 'c']) sourceById(state, id).transform = { x: 0, y: 0, width: 1, height: 1, rotation: 0, opacity: 1 };
        sourceById(state, 'locked').name = 'A name far too long to stand on a box of a fifth of the canvas';
      });
      (await import('/modules/actions/scenes.js')).selectSource('a');
    });
    const labels = await page.$$eval('#viewportLayer > .viewport-source', (boxes) => boxes.map((b) => {
      const [label, ...more] = b.querySelectorAll('.viewport-label');
      const r = label.getBoundingClientRect();
      return { id: b.dataset.sourceId, more: more.length, left: r.left, right: r.right, top: r.top, bottom: r.bottom,
        cut: label.scrollWidth > label.clientWidth, ellipsis: getComputedStyle(label).textOverflow, title: label.title };
    }));
    assert.deepEqual(labels.map((l) => [l.id, l.more]), [['a', 0], ['b', 0], ['c', 0], ['locked', 0]]);
    for (const one of labels) {
      for (const other of labels.filter((l) => l !== one)) {
        const apart = one.right <= other.left || other.right <= one.left || one.bottom <= other.top || other.bottom <= one.top;
        assert.ok(apart, `${one.id} and ${other.id}: ${JSON.stringify([one, other])}`);
      }
    }
    const long = labels.find((l) => l.id === 'locked');
    assert.deepEqual([long.cut, long.ellipsis, long.title.startsWith('A name far too long')], [true, 'ellipsis', true]);

    // a is at the bottom of the stack: its corner lies under the corners of b and c.
    const r = await page.locator('#viewportLayer .viewport-source[data-source-id="a"] .viewport-handle').boundingBox();
    await drag(page, { x: r.x + r.width / 2, y: r.y + r.height / 2 }, layer.width * -0.5, layer.height * -0.5);
    await until(page, () => document.getElementById('logs').textContent.includes('Viewport updated: 1 source(s)'));
    const after = await pageSources(page);
    assert.deepEqual(await selection(page), ['a']);
    assert.ok(near(after.a.width, 0.5) && near(after.a.height, 0.5), JSON.stringify(after.a));
    assert.deepEqual([after.b.width, after.c.width], [1, 1]);
  });

test('pointer: a layer under 8 px and the shown placeholder take no press; failed commits are logged, and the '
  + 'stored places shown once no drag is under way', async () => {
  const page = await readyPage();
  const since = (await pages.host.calls()).length;
  const press = await boxCentre(page, 'a');
  // The placeholder lies over the layer while it is shown: a stopped preview shows it, and no
  // picture of the preview can hide it meanwhile.
  await page.evaluate(async () => (await import('/modules/actions/canvas.js')).stopPreview());
  assert.equal(await page.$eval('#previewPlaceholder', (e) => getComputedStyle(e).display), 'flex');
  await drag(page, press, 60, 0);
  await page.evaluate(() => { document.getElementById('previewPlaceholder').style.display = 'none'; });
  const pressed = await page.evaluate(async () => {
    const { snapshot } = await import('/modules/store.js');
    const layer = document.getElementById('viewportLayer');
    layer.style.width = '7px';
    const box = layer.querySelector('[data-source-id="a"]');
    const event = new PointerEvent('pointerdown', { bubbles: true, cancelable: true, shiftKey: true });
    box.dispatchEvent(event);
    layer.style.width = '';
    return { drag: snapshot().viewportDrag, selected: snapshot().selectedSourceIds, prevented: event.defaultPrevented };
  });
  assert.deepEqual(pressed, { drag: null, selected: [], prevented: false });
  assert.deepEqual(await selection(page), []);
  assert.deepEqual(await commitsSince(since), []);

  await pages.host.script({ update_source_transform: { error: 'Source not found: a' } });
  await drag(page, await boxCentre(page, 'a'), 0, 0);
  await until(page, () => document.getElementById('logs').textContent.includes('Transform commit failed: Source not found: a'));
  assert.equal(await logHas(page, 'Viewport updated'), false);

  // What a failed commit leaves: the boxes show their stored places once no drag is under way.
  const stored = async () => Object.fromEntries((await page.evaluate(() => window.__ORVEX__.core.invoke('get_scenes')))
    .find((sc) => sc.id === 'main').sources.map((src) => [src.id, src.transform]));
  const layer = await layerSize(page);
  const shownAt = (id, want) => until(page, async ([sourceId, t]) => {
    const { activeSources } = await import('/modules/selectors.js');
    const shown = activeSources((await import('/modules/store.js')).snapshot()).find((src) => src.id === sourceId);
    return Math.abs(shown.transform.x - t.x) < 1e-4 && Math.abs(shown.transform.y - t.y) < 1e-4;
  }, [id, want], { what: `box ${id} at its stored place` });

  // Refused, with no drag under way: box a goes back where it was at once.
  const before = await boxCentre(page, 'a');
  await pages.host.script({ update_source_transform: { error: 'transform refused' } });
  await drag(page, before, layer.width * 0.2, 0);
  await until(page, () => document.getElementById('logs').textContent.includes('Transform commit failed: transform refused'),
    null, { what: 'the failed commit' });
  await shownAt('a', SEED.a);
  const back = await boxCentre(page, 'a');
  assert.ok(Math.abs(back.x - before.x) < 1.5 && Math.abs(back.y - before.y) < 1.5, JSON.stringify([before, back]));

  // Box a moved and refused while box b is dragged: nothing is read until b is let go (b stays
  // under the pointer), then both show what is stored.
  const from = await boxCentre(page, 'b');
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x - layer.width * 0.2, from.y - layer.height * 0.2, { steps: 4 });
  const dragged = (await pageSources(page)).b;
  const sinceDrag = (await pages.host.calls()).length;
  const refused = await page.evaluate(async (t) => {
    const canvas = await import('/modules/actions/canvas.js');
    const { update } = await import('/modules/store.js');
    const { sourceById } = await import('/modules/selectors.js');
    update('layout', (s) => { Object.assign(sourceById(s, 'a').transform, t); });
    return canvas.commitSourceTransform('a', t, 'main').then(() => null, (err) => String(err?.message ?? err));
  }, { ...SEED.a, x: 0.6 });
  assert.equal(refused, 'transform refused');
  await page.waitForTimeout(300);
  assert.deepEqual((await pages.host.calls()).slice(sinceDrag).filter((c) => c.name === 'get_scenes'), [],
    'no read during the drag');
  assert.deepEqual((await pageSources(page)).b, dragged);
  await pages.host.script({});
  await page.mouse.up();
  const calls = await hostCallsWhen(pages.host, sinceDrag, (got) => got.some((c) => c.name === 'get_scenes'));
  assert.ok(calls.some((c) => c.name === 'get_scenes'), 'read back once b is let go');
  await shownAt('a', SEED.a);
  const native = await stored();
  assert.ok(near(native.b.x, dragged.x) && near(native.b.y, dragged.y), JSON.stringify([native.b, dragged]));
  const shown = await pageSources(page);
  for (const id of ['a', 'b']) {
    for (const k of ['x', 'y', 'width', 'height']) assert.ok(near(shown[id][k], native[id][k]), `${id}.${k}`);
  }

  // A drag of box c begun while those scenes are still being read keeps c under the pointer.
  await pages.host.script({ update_source_transform: { error: 'transform refused' }, get_scenes: { delay_ms: 400 } });
  const follow = await page.evaluate(async () => {
    const canvas = await import('/modules/actions/canvas.js');
    const { read, snapshot } = await import('/modules/store.js');
    const { activeSources } = await import('/modules/selectors.js');
    const at = () => activeSources(snapshot()).find((src) => src.id === 'c').transform;
    await canvas.commitSourceTransform('c', at(), 'main').catch(() => {});
    const scenes = read().scenes;  // read back from here on
    canvas.startViewportDrag({ sourceId: 'c', mode: 'move', width: 1000, height: 1000, clientX: 0, clientY: 0 });
    canvas.viewportDragMove(200, 100);
    const moved = at();
    const end = Date.now() + 15000;
    while (read().scenes === scenes && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    return { readBack: read().scenes !== scenes, moved, after: at() };
  });
  await pages.host.script({});
  await page.evaluate(async () => (await import('/modules/actions/canvas.js')).viewportDragEnd());
  assert.ok(follow.readBack, 'the scenes were read back');
  assert.ok(near(follow.moved.x, SEED.c.x + 0.2) && near(follow.moved.y, SEED.c.y + 0.1), JSON.stringify(follow));
  assert.deepEqual(follow.after, follow.moved);
});

// [what, the full-canvas source on top of every box, whether a press on box
// b's place is its (else b's)]: a source the programme shows nothing of lets
// it through.
const OVERLAYS = [
  ['a text source (the engine draws no text)', { kind: 'text', config: { text: 'Soon' } }, false],
  ['an image off air', { kind: 'image', on_air_enabled: false, config: { path: '/tmp/x.png' } }, false],
  ['an image hidden', { kind: 'image', visible: false, config: { path: '/tmp/x.png' } }, false],
  ['an image on air', { kind: 'image', config: { path: '/tmp/x.png' } }, true],
];

test('pointer: a box that draws nothing lets a drag through to the box under it, unless it is selected', async () => {
  const page = await readyPage();
  for (const [what, extra, catches] of OVERLAYS) {
    await page.evaluate(async (more) => {
      (await import('/modules/store.js')).update('sources', (state) => {
        const scene = state.scenes.find((x) => x.id === 'main');
        scene.sources = scene.sources.filter((x) => x.id !== 'overlay');
        scene.sources.push({
          id: 'overlay', name: 'Overlay', transform: { x: 0, y: 0, width: 1, height: 1, rotation: 0, opacity: 1 },
          visible: true, preview_enabled: true, on_air_enabled: true, locked: false, ...more,
        });
      });
      (await import('/modules/actions/scenes.js')).selectSource('a');
    }, extra);
    const since = (await pages.host.calls()).length;
    const from = (await pageSources(page)).b.x;
    await drag(page, await boxCentre(page, 'b'), 20, 0);
    assert.deepEqual(await selection(page), [catches ? 'overlay' : 'b'], what);
    if (!catches) {
      await until(page, async (x) => (await window.__ORVEX__.core.invoke('get_scenes'))[0].sources
        .find((source) => source.id === 'b').transform.x !== x, from, { what: `b moved (${what})` });
      assert.deepEqual((await commitsSince(since)).map((c) => c.sourceId), ['b'], what);
    }
  }
  // The native side has no such overlay: its commit failed, and the scenes read back drop it.
  await until(page, async () => !(await import('/modules/store.js')).snapshot().scenes
    .find((x) => x.id === 'main').sources.some((x) => x.id === 'overlay'), null, { what: 'the scenes read back' });
  // Selected from the list, an undrawn box is moved like any other.
  await page.evaluate(async () => {
    (await import('/modules/store.js')).update('sources', (state) => {
      state.scenes.find((x) => x.id === 'main').sources.push({
        id: 'overlay', name: 'Overlay', kind: 'text', config: {}, transform: { x: 0, y: 0, width: 1, height: 1, rotation: 0,
          opacity: 1 }, visible: true, preview_enabled: true, on_air_enabled: true, locked: false,
      });
    });
    (await import('/modules/actions/scenes.js')).selectSource('overlay');
  });
  const at = await boxCentre(page, 'b');
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  const dragged = await page.evaluate(async () => (await import('/modules/store.js')).snapshot().viewportDrag?.sourceId);
  await page.mouse.up();
  assert.equal(dragged, 'overlay');
});

// The debounce runs on the page's fake clock.
async function pausedPage() {
  const page = await readyPage({ beforeLoad: (p) => p.clock.install() });
  await page.clock.pauseAt(Date.now() + 2000);
  return page;
}

async function settledCommits(since) {
  await new Promise((r) => setTimeout(r, 400));
  return commitsSince(since);
}

test('nudges: one commit of every unlocked selected source 120 ms after the last key; none without a selection',
  async () => {
    const page = await pausedPage();
    await page.evaluate(() => document.activeElement.blur());
    let since = (await pages.host.calls()).length;
    await page.keyboard.press('ArrowRight');
    await page.clock.runFor(500);
    assert.deepEqual(await settledCommits(since), [], 'nothing selected, nothing sent');

    await page.evaluate(async () => {
      const scenes = await import('/modules/actions/scenes.js');
      for (const id of ['a', 'b', 'c', 'locked']) scenes.selectSource(id, { additive: true });
    });
    since = (await pages.host.calls()).length;
    await page.keyboard.press('ArrowRight');
    await page.clock.runFor(100);
    await page.keyboard.press('Shift+ArrowDown');
    await page.clock.runFor(119);
    assert.deepEqual(await settledCommits(since), [], 'the second key press restarted the wait');
    await page.clock.runFor(1);
    const commits = await settledCommits(since);
    assert.deepEqual(commits.map((c) => c.sourceId).sort(), ['a', 'b', 'c']);
    const by = Object.fromEntries(commits.map((c) => [c.sourceId, c.transform]));
    assert.ok(near(by.a.x, 0.32) && near(by.a.y, 0.3), JSON.stringify(by.a));
    assert.ok(near(by.b.x, 0.52) && near(by.b.y, 0.7), `b is clamped at the bottom: ${JSON.stringify(by.b)}`);
    assert.ok(near(by.c.x, 0.12) && near(by.c.y, 0.3), JSON.stringify(by.c));
    assert.deepEqual((await pageSources(page)).locked, SEED.locked);
  });

test('fault: a fine nudge (Alt) moves by 0.005 instead of being snapped back to the grid', async () => {
  const page = await pausedPage();
  await page.evaluate(async () => (await import('/modules/actions/scenes.js')).selectSource('a'));
  await page.evaluate(() => document.activeElement.blur());
  const since = (await pages.host.calls()).length;
  await page.keyboard.press('Alt+ArrowRight');
  await page.keyboard.press('Alt+ArrowDown');
  await page.clock.runFor(120);
  const [commit] = await settledCommits(since);
  assert.ok(near(commit.transform.x, 0.305) && near(commit.transform.y, 0.105), JSON.stringify(commit.transform));
});

test('fault: a schedule that replaces a pending one still commits the earlier sources, each with its own scene',
  async () => {
    const page = await pausedPage();
    const since = (await pages.host.calls()).length;
    await page.evaluate(async () => {
      const scenes = await import('/modules/actions/scenes.js');
      const canvas = await import('/modules/actions/canvas.js');
      scenes.selectSource('a');
      canvas.nudgeSelectedSource(0.02, 0);
      scenes.selectSource('b');
      canvas.nudgeSelectedSource(-0.02, 0);
    });
    await page.clock.runFor(120);
    let commits = await settledCommits(since);
    assert.deepEqual(commits.map((c) => c.sourceId).sort(), ['a', 'b']);
    assert.ok(near(commits.find((c) => c.sourceId === 'a').transform.x, 0.32));

    // A nudge in "Main", then a switch to "Second" before the commit fires: it still names "Main".
    const switched = (await pages.host.calls()).length;
    await page.evaluate(async () => {
      const scenes = await import('/modules/actions/scenes.js');
      const canvas = await import('/modules/actions/canvas.js');
      scenes.selectSource('c');
      canvas.nudgeSelectedSource(0, 0.02);
      await scenes.setActiveScene('second');
    });
    await page.clock.runFor(120);
    commits = await settledCommits(switched);
    assert.deepEqual(commits.map((c) => [c.sceneId, c.sourceId]), [['main', 'c']]);
    assert.equal(await logHas(page, 'Transform commit failed'), false);
    // The next page starts on the scene the native side is on: back to "Main".
    await page.evaluate(async () => (await import('/modules/actions/scenes.js')).setActiveScene('main'));
  });

test('preview: start once, stop resets the monitor, notices after a stop are ignored, a restart logs the first frame',
  async () => {
    const page = await readyPage();
    await until(page, () => document.getElementById('logs').textContent.includes('Preview: first frame received'));
    const start = (await pages.host.calls()).filter((c) => c.name === 'start_preview').at(-1);
    assert.deepEqual(Object.keys(start.args).sort(), ['fps', 'previewWidth', 'sceneId']);
    assert.equal(start.args.fps, 30);
    assert.equal(start.args.sceneId, 'main');
    assert.ok(Number.isInteger(start.args.previewWidth) && start.args.previewWidth > 100);

    let since = (await pages.host.calls()).length;
    await page.click('#btnStartPreview');
    await page.waitForTimeout(200);
    assert.deepEqual((await pages.host.calls()).slice(since).map((c) => c.name).filter((n) => n.includes('preview')), []);

    // The health indicator as the stop leaves it (the next stats poll sets it again), read by a listener
    // subscribed after the page's own views.
    await page.evaluate(async () => {
      (await import('/modules/store.js')).subscribe('preview', (s) => {
        if (s.previewPicture === 'stopped' && !window.__atStop) {
          window.__atStop = { dot: document.getElementById('healthDot').className,
            label: document.getElementById('healthLabel').textContent };
        }
      });
    });
    await page.click('#btnStopPreview');
    await until(page, () => document.getElementById('logs').textContent.includes('Preview stopped'));
    const stopped = await page.evaluate(async () => {
      const { snapshot } = await import('/modules/store.js');
      const firstFrames = () => [...document.querySelectorAll('#logs > .log')]
        .filter((r) => r.textContent.includes('Preview: first frame received')).length;
      const before = firstFrames();
      // What the native side evaluates for each picture of a stream that goes on after the stop.
      for (let i = 0; i < 3; i += 1) window.__orvexFrame && window.__orvexFrame();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return {
        on: snapshot().previewOn, count: snapshot().previewFrameCount, extraFirstFrames: firstFrames() - before,
        image: getComputedStyle(document.getElementById('previewImage')).display,
        placeholder: getComputedStyle(document.getElementById('previewPlaceholder')).display,
        ...window.__atStop, url: window.__orvexPreviewUrl,
      };
    });
    assert.deepEqual(stopped, { on: false, count: 0, extraFirstFrames: 0, image: 'none', placeholder: 'flex',
      dot: 'health-dot', label: '', url: `${pages.host.origin}/__host/preview/frame` });

    since = (await pages.host.calls()).length;
    const firstBefore = (await logRows(page)).filter((r) => r.text.includes('first frame received')).length;
    await page.click('#btnStartPreview');
    await until(page, (n) => [...document.querySelectorAll('#logs > .log')]
      .filter((r) => r.textContent.includes('Preview: first frame received')).length > n, firstBefore,
    { what: 'a first frame after the restart' });
    assert.equal(await page.$eval('#previewImage', (i) => getComputedStyle(i).display), 'block');

    // A failed start shows the placeholder again and leaves the preview off, so it can be pressed again.
    await page.click('#btnStopPreview');
    await until(page, () => document.getElementById('logs').textContent.split('Preview stopped').length > 2);
    await pages.host.script({ start_preview: { error: 'no pipeline' } });
    await page.click('#btnStartPreview');
    await until(page, () => document.getElementById('statusText').textContent.includes('no pipeline'));
    assert.equal(await page.$eval('#previewPlaceholder', (p) => getComputedStyle(p).display), 'flex');
    assert.equal(await page.evaluate(async () => (await import('/modules/store.js')).snapshot().previewOn), false);
  });

// The colours of the latest preview picture at fractions of it, fetched from the preview
// address the page loads its picture from and decoded in the page.
function pictureColours(page, probes) {
  return page.evaluate(async (points) => {
    const answer = await fetch(`${window.__orvexPreviewUrl}?t=${Date.now()}`);
    const picture = await createImageBitmap(await answer.blob());
    const c = document.createElement('canvas');
    c.width = picture.width;
    c.height = picture.height;
    const g = c.getContext('2d');
    g.drawImage(picture, 0, 0);
    return points.map(([fx, fy]) => [...g.getImageData(Math.floor(fx * c.width), Math.floor(fy * c.height), 1, 1).data]
      .slice(0, 3));
  }, probes).catch(() => []);
}
const isColour = (got, want) => got.every((v, i) => Math.abs(v - want[i]) < 60);

async function untilPicture(page, probes, wants, what) {
  const end = Date.now() + 20000;
  let got;
  while (Date.now() < end) {
    got = await pictureColours(page, probes);
    if (got.length === wants.length && got.every((c, i) => isColour(c, wants[i]))) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.fail(`${what}: the picture shows ${JSON.stringify(got)}, wanted ${JSON.stringify(wants)}`);
}

test('a screen source shows the X server in the preview picture, and dragging its box moves it there', async () => {
  const page = await readyPage();
  await page.evaluate(async () => {
    const scenes = await import('/modules/actions/scenes.js');
    const canvas = await import('/modules/actions/canvas.js');
    const invoke = window.__ORVEX__.core.invoke;
    const sceneId = await invoke('create_scene', { name: 'Screen' });
    await scenes.refreshScenes();
    await scenes.setActiveScene(sceneId);
    await invoke('add_source', { sceneId, kind: 'screen', name: 'Desktop' });
    await scenes.refreshScenes();
    await canvas.stopPreview();
    await canvas.startPreview((await import('/modules/views/canvas.js')).previewWidth());
  });
  const BLACK = [0, 0, 0];
  // The screen's centre holds the X pointer: the probes keep away from the source's middle.
  await untilPicture(page, [[0.1, 0.9], [0.9, 0.1]], [SCREEN_RGB, SCREEN_RGB], 'the whole screen');
  const id = await page.evaluate(async () => (await import('/modules/selectors.js')).activeSources((await import('/modules/store.js')).snapshot())[0].id);
  const layer = await layerSize(page);
  // Resize by the handle to half the canvas, then drag the box to the right half.
  const h = await page.locator(`#viewportLayer .viewport-source[data-source-id="${id}"] .viewport-handle`).boundingBox();
  await drag(page, { x: h.x + h.width / 2 - 2, y: h.y + h.height / 2 - 2 }, -layer.width * 0.5, -layer.height * 0.5);
  await untilPicture(page, [[0.1, 0.4], [0.75, 0.25], [0.25, 0.75]], [SCREEN_RGB, BLACK, BLACK], 'after the resize');
  await drag(page, await boxCentre(page, id), layer.width * 0.5, 0);
  await untilPicture(page, [[0.1, 0.4], [0.6, 0.4], [0.75, 0.75]], [BLACK, SCREEN_RGB, BLACK], 'after the drag');
  const [commit] = (await commitsSince(0)).filter((c) => c.sourceId === id).slice(-1);
  assert.ok(near(commit.transform.x, 0.5) && near(commit.transform.width, 0.5), JSON.stringify(commit.transform));
  mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: path.join(outputDir, 'canvas-preview-dragged.png') });
});
