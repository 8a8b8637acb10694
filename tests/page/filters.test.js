// The video filter editor against the real native side, on a screen source of
// a private X server painted green: the list and its rows, the kind panes,
// add, edit, switch, reorder and remove, and what each does to the preview
// picture of the rebuilt pipeline.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, test } from 'node:test';
import { logHas, logRows, until, usePages, waitForReady } from './harness.js';
import { startXvfb } from './services.js';

const transform = { x: 0, y: 0, width: 1, height: 1, rotation: 0, opacity: 1 };
const SEED = JSON.stringify({
  scenes: [{
    id: 'scene-f', name: 'Main', sources: [{
      id: 'scr', name: 'Screen', kind: 'screen', transform, visible: true, preview_enabled: true,
      on_air_enabled: true, locked: false, config: {},
    }],
  }],
  active_scene_id: 'scene-f',
  settings: {
    output: { width: 640, height: 360, fps: 30, video_bitrate: 800, audio_bitrate: 128, encoder: 'libx264' },
    rtmp_targets: [], performance_mode: false, theme: 'dark',
  },
});

let xvfb;
const pages = usePages(async () => {
  xvfb = await startXvfb({ width: 640, height: 360 });
  const painted = spawnSync('xsetroot', ['-solid', '#00ff00'], { env: { ...process.env, ...xvfb.env } });
  if (painted.status !== 0) throw new Error('xsetroot failed');
  return { env: xvfb.env, appdata: { 'orvex/state.json': SEED } };
});
after(async () => { await xvfb?.stop(); });

const invokeIn = (page, cmd, args = {}) => page.evaluate(
  async ([c, a]) => (await import('/modules/bridge.js')).invoke(c, a, 30000), [cmd, args]);
const click = (page, selector) => page.$eval(selector, (el) => el.click());
const setField = (page, id, value) => page.$eval(`#${id}`, (el, v) => {
  el.value = v;
  el.dispatchEvent(new Event('change', { bubbles: true }));
}, value);
const since = async () => (await pages.host.calls()).length;
const filterCalls = async (n) => (await pages.host.calls()).slice(n)
  .filter((c) => /filter/.test(c.name)).map((c) => [c.name, c.args]);
const storedFilters = async (page) => (await invokeIn(page, 'get_scenes'))[0].sources[0].filters;
// The inspector draws the filter list of the selected source.
const draw = (page) => page.evaluate(async () => (await import('/modules/store.js')).update('filters'));
const reread = async (page) => {
  await page.evaluate(async () => (await import('/modules/actions/scenes.js')).refreshScenes());
  await draw(page);
};
const rows = (page) => page.$$eval('#filterList .filter-item', (list) => list.map((r) => ({
  name: r.querySelector('.filter-name').textContent,
  on: r.querySelector('[data-enable]').checked,
  selected: r.classList.contains('selected'),
})));
const shown = (page, id) => page.$eval(`#${id}`, (el) => getComputedStyle(el).display !== 'none');

// `until`, failing with the newest log rows.
async function waitOrShowLog(page, fn, what) {
  try {
    await until(page, fn, null, { what, timeout: 30000 });
  } catch (err) {
    const logs = (await logRows(page)).slice(0, 6).map((r) => r.text).join('\n');
    throw new Error(`${err.message}\n${logs}`);
  }
}

async function settled(page, n) {
  await until(page, (count) => document.querySelectorAll('#filterList .filter-item').length === count, n,
    { what: `${n} filter rows` });
}

// A page with the screen source selected and no filters stored.
async function readyWithoutFilters() {
  const opened = await pages.open();
  const { page } = opened;
  await waitForReady(page);
  for (const filter of await storedFilters(page)) {
    await invokeIn(page, 'remove_source_filter', { sceneId: 'scene-f', sourceId: 'scr', filterId: filter.id });
  }
  await page.evaluate(async () => (await import('/modules/actions/scenes.js')).refreshScenes());
  await page.click('.card[data-src-id="scr"] .name');
  await draw(page);
  return page;
}

test('the list, the kind panes and add, edit, switch and remove of the editor', async () => {
  const page = await readyWithoutFilters();
  assert.equal(await page.textContent('#filterList'), 'No filters');
  assert.equal(await shown(page, 'filterConfigPanel'), false);
  // "Add" with the kind choice untouched: a chroma key with the pane's defaults, last and switched on.
  let n = await since();
  await click(page, '#btnAddFilter');
  await settled(page, 1);
  assert.deepEqual(await filterCalls(n), [['add_source_filter', { sceneId: 'scene-f', sourceId: 'scr', name: 'Chroma Key',
    kind: { type: 'chroma_key', color: '#00ff00', tolerance: 0.4, feather: 0.1 } }]]);
  assert.deepEqual(await rows(page), [{ name: 'Chroma Key', on: true, selected: false }]);
  assert.ok((await logRows(page)).some((r) => r.level === 'ok' && /Filter added: [0-9a-f-]{36}$/.test(r.text)));
  // The kind choice shows its pane alone; a blur with a radius typed as 12.7 goes out as 12.
  await setField(page, 'filterKindSelect', 'blur');
  assert.deepEqual(await Promise.all(['filterConfigPanel', 'chromaKeyConfig', 'colorCorrConfig', 'sharpenConfig',
    'blurConfig'].map((id) => shown(page, id))), [true, false, false, false, true]);
  await setField(page, 'fBlurRadius', '12.7');
  n = await since();
  await click(page, '#btnAddFilter');
  await settled(page, 2);
  assert.deepEqual((await filterCalls(n))[0][1].kind, { type: 'blur', radius: 12 });
  // A click on the chroma key row shows its values and its kind; "Apply" keeps its type.
  const [chroma, blur] = await storedFilters(page);
  await update(page, { ...chroma, kind: { ...chroma.kind, tolerance: 0.25 } });
  await reread(page);
  await click(page, `.filter-item[data-id="${chroma.id}"] .filter-name`);
  assert.deepEqual(await rows(page), [{ name: 'Chroma Key', on: true, selected: true }, { name: 'Blur', on: true, selected: false }]);
  assert.equal(await page.inputValue('#filterKindSelect'), 'chroma_key');
  assert.equal(await page.inputValue('#fChromaTol'), '0.25');
  assert.equal(await shown(page, 'chromaKeyConfig'), true);
  assert.equal(await shown(page, 'blurConfig'), false);
  await setField(page, 'fChromaFeather', '0.3');
  n = await since();
  await click(page, '#btnApplyFilter');
  await until(page, () => document.getElementById('logs').textContent.includes('Filter updated'));
  assert.deepEqual(await filterCalls(n), [['update_source_filter', { sceneId: 'scene-f', sourceId: 'scr',
    filter: { ...chroma, kind: { type: 'chroma_key', color: '#00ff00', tolerance: 0.25, feather: 0.3 } } }]]);
  // Unchecking a box sends the whole filter switched off; a later "Apply" keeps it off.
  n = await since();
  await click(page, `[data-enable][data-fid="${chroma.id}"]`);
  await waitOrShowLog(page, async () => (await import('/modules/selectors.js')).selectedSource((await import('/modules/store.js')).snapshot()).filters[0].enabled === false,
    "the page's copy read again");
  assert.deepEqual((await filterCalls(n))[0], ['update_source_filter', { sceneId: 'scene-f', sourceId: 'scr',
    filter: { ...chroma, kind: { type: 'chroma_key', color: '#00ff00', tolerance: 0.25, feather: 0.3 }, enabled: false } }]);
  await click(page, `.filter-item[data-id="${chroma.id}"] .filter-name`);
  assert.equal((await rows(page))[0].on, false);
  await page.evaluate(() => { document.getElementById('logs').replaceChildren(); });
  await click(page, '#btnApplyFilter');
  await until(page, () => document.getElementById('logs').textContent.includes('Filter updated'));
  assert.equal((await storedFilters(page))[0].enabled, false);
  assert.equal((await rows(page))[0].on, false);
  // A filter stored without a name is listed under its type.
  await update(page, { id: 'f-unnamed', name: '', enabled: true, kind: { type: 'sharpen', strength: 1 } });
  await reread(page);
  assert.equal((await rows(page))[2].name, 'sharpen');
  // Removing another filter leaves the selection and the panel; removing the selected one clears both.
  await click(page, `[data-remove][data-fid="${blur.id}"]`);
  await settled(page, 2);
  assert.equal(await page.evaluate(async () => (await import('/modules/store.js')).snapshot().selectedFilterId), chroma.id);
  assert.equal(await shown(page, 'filterConfigPanel'), true);
  await click(page, `[data-remove][data-fid="${chroma.id}"]`);
  await settled(page, 1);
  assert.equal(await page.evaluate(async () => (await import('/modules/store.js')).snapshot().selectedFilterId), null);
  assert.equal(await shown(page, 'filterConfigPanel'), false);
  assert.ok((await logRows(page)).some((r) => r.level === 'ok' && r.text.endsWith('] Filter removed')));
});

async function update(page, filter) {
  await invokeIn(page, 'update_source_filter', { sceneId: 'scene-f', sourceId: 'scr', filter });
}

// [kind choice, fields typed, kind built]
const KINDS = [
  ['chroma_key', { fChromaColor: '#123456', fChromaTol: '0.7', fChromaFeather: '0.5' },
    { type: 'chroma_key', color: '#123456', tolerance: 0.7, feather: 0.5 }],
  ['color_correction', { fBrightness: '-0.5', fContrast: '2', fSaturation: '3', fHueShift: '90' },
    { type: 'color_correction', brightness: -0.5, contrast: 2, saturation: 3, hue_shift: 90 }],
  ['sharpen', { fSharpenStr: '2.5' }, { type: 'sharpen', strength: 2.5 }],
  ['blur', { fBlurRadius: '' }, { type: 'blur', radius: 4 }],
  ['blur', { fBlurRadius: '25' }, { type: 'blur', radius: 25 }],
  ['other', {}, { type: 'blur', radius: 4 }],
];

test('the kind is built from the chosen pane, an empty radius taking its default', async () => {
  const page = await readyWithoutFilters();
  for (const [type, fields, kind] of KINDS) {
    const built = await page.evaluate(async ([t, f]) => {
      const select = document.getElementById('filterKindSelect');
      if (t === 'other') select.append(new Option('Other', 'other'));
      select.value = t;
      for (const [id, v] of Object.entries(f)) document.getElementById(id).value = v;
      const { readFilterFields } = await import('/modules/views/filters.js');
      return (await import('/modules/actions/filters.js')).buildFilterKind(readFilterFields());
    }, [type, fields]);
    assert.deepEqual(built, kind, `${type} ${JSON.stringify(fields)}`);
  }
});

test('without a selection "Add" and "Apply" only warn; a refused radius is logged', async () => {
  const page = await readyWithoutFilters();
  await page.evaluate(async () => {
    (await import('/modules/store.js')).update('filters', (s) => { s.selectedFilterId = null; });
  });
  let n = await since();
  await click(page, '#btnApplyFilter');
  // Each says why where the user looks, the status line.
  await until(page, () => document.getElementById('statusText').textContent
    === 'Nothing to apply: choose a filter in the list first', null, { what: 'why Apply did nothing' });
  await page.evaluate(async () => {
    (await import('/modules/store.js')).update('selection', (s) => { s.selectedSourceId = null; });
  });
  await click(page, '#btnAddFilter');
  await until(page, () => document.getElementById('statusText').textContent
    === 'No filter added: choose a source in the list first', null, { what: 'why Add did nothing' });
  const warned = (await logRows(page)).filter((r) => r.level === 'warn').map((r) => r.text.replace(/^\[[^\]]*\] /, ''));
  assert.deepEqual(warned.slice(0, 2), ['Select a source first', 'Select a filter to edit']);
  assert.deepEqual(await filterCalls(n), []);
  await page.click('.card[data-src-id="scr"] .name');
  await setField(page, 'filterKindSelect', 'blur');
  await setField(page, 'fBlurRadius', '-3');
  n = await since();
  await click(page, '#btnAddFilter');
  await until(page, () => document.getElementById('statusText').textContent.startsWith('Error: invalid args `kind`'));
  assert.equal((await filterCalls(n))[0][1].kind.radius, -3);
  assert.deepEqual(await storedFilters(page), []);
});

test('a filter change stored before its engine step failed shows as stored, with the error', async () => {
  const page = await readyWithoutFilters();
  // The native side stores each change, then answers as when its composition could not start.
  const failed = 'the next composition gave no picture within 10 s';
  const storedThenFailed = { error: failed, after_real: true };
  // The failure is logged once the page has read back what is stored.
  const errorsLogged = (n) => until(page, (count) => document.querySelectorAll('#logs > .log[data-level="error"]')
    .length >= count, n, { what: `${n} errors logged` });
  await pages.host.script({ add_source_filter: storedThenFailed, update_source_filter: storedThenFailed,
    remove_source_filter: storedThenFailed });
  await setField(page, 'filterKindSelect', 'blur');
  await page.evaluate(() => { document.getElementById('logs').replaceChildren(); });
  await click(page, '#btnAddFilter');
  await errorsLogged(1);
  const [blur] = await storedFilters(page);
  assert.equal(blur.name, 'Blur');
  assert.deepEqual(await rows(page), [{ name: 'Blur', on: true, selected: false }]);
  assert.equal(await page.textContent('#statusText'), `Error: ${failed}`);

  await click(page, `[data-enable][data-fid="${blur.id}"]`);
  await errorsLogged(2);
  assert.equal((await storedFilters(page))[0].enabled, false);
  assert.deepEqual(await rows(page), [{ name: 'Blur', on: false, selected: false }]);

  await click(page, `[data-remove][data-fid="${blur.id}"]`);
  await errorsLogged(3);
  assert.deepEqual(await storedFilters(page), []);
  await settled(page, 0);
  const errors = (await logRows(page)).filter((r) => r.level === 'error').map((r) => r.text.replace(/^\[[^\]]*\] /, ''));
  assert.deepEqual(errors, [failed, failed, failed]);
  assert.equal(await logHas(page, 'Filter added') || await logHas(page, 'Filter removed'), false);
});

// The mean colour of the middle of the latest preview picture.
async function previewColour() {
  const jpeg = Buffer.from(await (await fetch(`${pages.host.origin}/__host/preview`)).arrayBuffer());
  if (!jpeg.length) return null;
  const raw = spawnSync('ffmpeg', ['-v', 'error', '-i', 'pipe:0', '-vf', 'crop=iw/4:ih/4,scale=8:8', '-f', 'rawvideo',
    '-pix_fmt', 'rgb24', 'pipe:1'], { input: jpeg, maxBuffer: 1 << 20 });
  if (raw.status !== 0 || raw.stdout.length < 3) return null;
  const sum = [0, 0, 0];
  for (let i = 0; i < raw.stdout.length; i += 1) sum[i % 3] += raw.stdout[i];
  return sum.map((v) => Math.round(v / (raw.stdout.length / 3)));
}

const LOOKS = {
  green: ([r, g, b]) => g > 180 && r < 80 && b < 80,
  black: ([r, g, b]) => r < 40 && g < 40 && b < 40,
  grey: ([r, g, b]) => g > 80 && Math.abs(r - g) < 30 && Math.abs(b - g) < 30,
};

async function previewLooks(page, look, step) {
  const end = Date.now() + 20000;
  let colour = null;
  let held = 0;  // a rebuild may show the bare canvas for a moment: the look must last
  while (Date.now() < end) {
    colour = await previewColour();
    held = colour && LOOKS[look](colour) ? held + 1 : 0;
    if (held === 4) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  const logs = (await logRows(page)).slice(0, 6).map((r) => r.text).join('\n');
  assert.fail(`${step}: the preview should look ${look}, its middle is ${JSON.stringify(colour)}\n${logs}`);
}

test('filters added, switched, reordered, edited and removed from the page change the preview picture', async () => {
  const page = await readyWithoutFilters();
  await invokeIn(page, 'start_preview', { sceneId: 'scene-f', fps: 15, previewWidth: 480 });
  try {
    await previewLooks(page, 'green', 'the painted screen');
    // A green chroma key, tight enough to keep grey: the black canvas shows through.
    await setField(page, 'filterKindSelect', 'chroma_key');
    await setField(page, 'fChromaTol', '0.2');
    await click(page, '#btnAddFilter');
    await settled(page, 1);
    await previewLooks(page, 'black', 'chroma key added');
    const [chroma] = await storedFilters(page);
    await click(page, `[data-enable][data-fid="${chroma.id}"]`);
    await previewLooks(page, 'green', 'chroma key switched off');
    await click(page, `[data-enable][data-fid="${chroma.id}"]`);
    await previewLooks(page, 'black', 'chroma key switched on');
    // A colour correction without saturation after the key changes nothing the key left.
    await setField(page, 'filterKindSelect', 'color_correction');
    await setField(page, 'fSaturation', '0');
    await click(page, '#btnAddFilter');
    await settled(page, 2);
    const [, grey] = await storedFilters(page);
    assert.equal(grey.kind.saturation, 0);
    // Moved before the key, it turns the green grey, which the key keeps, once the pipeline is rebuilt.
    const n = await since();
    await click(page, `[data-move="up"][data-fid="${grey.id}"]`);
    await until(page, (id) => document.querySelector('#filterList .filter-item')?.dataset.id === id, grey.id);
    assert.deepEqual(await filterCalls(n), [['reorder_source_filters',
      { sceneId: 'scene-f', sourceId: 'scr', filterIds: [grey.id, chroma.id] }]]);
    assert.deepEqual((await storedFilters(page)).map((f) => f.id), [grey.id, chroma.id]);
    await click(page, `.filter-item[data-id="${grey.id}"] .filter-name`);
    await click(page, '#btnApplyFilter');
    await previewLooks(page, 'grey', 'colour correction moved first and applied');
    await click(page, `[data-remove][data-fid="${grey.id}"]`);
    await previewLooks(page, 'black', 'colour correction removed');
    await click(page, `[data-remove][data-fid="${chroma.id}"]`);
    await previewLooks(page, 'green', 'chroma key removed');
  } finally {
    await invokeIn(page, 'stop_preview');
  }
});
