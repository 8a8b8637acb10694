// How the page looks on a machine with only the fonts Debian brings: every
// character of its text draws (no emoji, no missing-glyph box), every icon is
// one the page draws itself; screenshots at the window sizes people use.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { outputDir, until, usePages, waitForReady } from './harness.js';

const source = (id, name, kind) => ({
  id, name, kind, transform: { x: 0, y: 0, width: 0.5, height: 0.5, rotation: 0, opacity: 1 }, visible: true,
  preview_enabled: true, on_air_enabled: true, locked: false, config: {},
});
const STATE = {
  scenes: [{ id: 'main', name: 'Main', sources: [source('pic', 'Lower third picture', 'image'),
    source('title', 'Title', 'text')] }],
  active_scene_id: 'main',
  settings: {
    output: { width: 1280, height: 720, fps: 30, video_bitrate: 2500, audio_bitrate: 128, encoder: 'libx264' },
    rtmp_targets: [], performance_mode: false, theme: 'dark',
  },
};
const pages = usePages({ appdata: { 'orvex/state.json': JSON.stringify(STATE) } });

// The page's copy of the scene holds a card of every kind (drawn only, never sent), and the
// builder is open, so that every icon and text the page can show is in the document.
async function everythingShown(page) {
  await page.evaluate(async () => {
    const { update } = await import('/modules/store.js');
    const kinds = ['screen', 'window', 'game', 'camera', 'audio_input', 'browser', 'image', 'text', 'unheard_of'];
    update('sources', (s) => {
      const scene = s.scenes.find((x) => x.id === 'main');
      for (const kind of kinds) scene.sources.push({ id: `k-${kind}`, name: kind, kind, transform: {}, visible: true });
    });
  });
  await page.click('#btnQuickStart');
}

// Each character above ASCII in the document's text (text nodes, placeholders, values), the ones
// that are pictographs, and the ones that draw as the missing-glyph box in the font they are set in.
function glyphReport() {
  const found = new Map();
  const take = (text, el) => {
    for (const ch of text) if (ch.codePointAt(0) > 0x7e && !found.has(ch)) found.set(ch, getComputedStyle(el).font);
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) {
    const el = walker.currentNode.parentElement;
    if (el && !el.closest('script, style')) take(walker.currentNode.data, el);
  }
  for (const el of document.querySelectorAll('input, textarea')) take(`${el.placeholder || ''}${el.value || ''}`, el);
  const canvas = document.createElement('canvas');
  canvas.width = 64; canvas.height = 64;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const picture = (ch, font) => {
    ctx.clearRect(0, 0, 64, 64);
    ctx.font = font.replace(/\d+(\.\d+)?px/, '40px');
    ctx.fillText(ch, 8, 48);
    return Array.from(ctx.getImageData(0, 0, 64, 64).data.filter((_, i) => i % 4 === 3)).join(',');
  };
  const bodyFont = getComputedStyle(document.body).font;
  const box = picture('\uE000', bodyFont);
  return {
    boxDraws: box !== picture(' ', bodyFont) && box === picture('\uF8FF', bodyFont),
    pictographs: [...found.keys()].filter((ch) => /\p{Extended_Pictographic}/u.test(ch)),
    boxes: [...found].filter(([ch, font]) => picture(ch, font) === picture('\uE000', font)).map(([ch]) => ch),
    count: found.size,
  };
}

test('every character of the page draws with the fonts on the machine, and every icon is drawn by the page', async () => {
  const { page } = await pages.open();
  await waitForReady(page);
  await everythingShown(page);
  const report = await page.evaluate(glyphReport);
  assert.ok(report.boxDraws, 'a character no font has draws as the one missing-glyph box');
  assert.ok(report.count > 0);
  assert.deepEqual(report.pictographs, [], 'no emoji or pictograph in the page text');
  assert.deepEqual(report.boxes, [], 'no character falls back to the missing-glyph box');
  const icons = await page.$$eval('svg[data-icon]', (all) => all.map((svg) => {
    const symbol = document.getElementById(`i-${svg.dataset.icon}`);
    const shown = svg.getBoundingClientRect().width > 0;
    return { name: svg.dataset.icon, symbol: symbol?.tagName, drawn: !shown || svg.querySelector('use').getBBox().width > 0, shown };
  }));
  for (const i of icons) {
    assert.equal(i.symbol, 'symbol', `icon ${i.name} is one the page draws`);
    assert.ok(i.drawn, `icon ${i.name} draws`);
  }
  const cardIcons = await page.$$eval('#sourceList .card .src-icon svg', (all) => all.map((s) => s.dataset.icon));
  assert.deepEqual(cardIcons.slice(-9), ['screen', 'window', 'game', 'camera', 'mic', 'globe', 'image', 'text', 'unknown']);
  assert.ok(icons.filter((i) => i.shown).length >= 20, 'the builder and the cards show their icons');
});

for (const [width, height] of [[1440, 900], [1280, 720]]) {
  test(`a screenshot of the page at ${width} x ${height} with a source of every kind and the builder open`, async () => {
    const { page } = await pages.open();
    await page.setViewportSize({ width, height });
    await waitForReady(page);
    await page.evaluate(async () => {
      const { update } = await import('/modules/store.js');
      update('sources', (s) => {
        const scene = s.scenes.find((x) => x.id === 'main');
        for (const kind of ['screen', 'camera', 'audio_input', 'browser']) {
          scene.sources.push({ id: `k-${kind}`, name: `A ${kind} source with a long name`, kind, transform: {}, visible: true });
        }
      });
    });
    mkdirSync(outputDir, { recursive: true });
    const png = await page.screenshot({ path: path.join(outputDir, `page-look-${width}x${height}.png`) });
    assert.equal(png.readUInt32BE(16), width);
    assert.equal(png.readUInt32BE(20), height);
    await page.click('#btnQuickStart');
    await page.screenshot({ path: path.join(outputDir, `page-look-builder-${width}x${height}.png`) });
  });
}

test('an error in the status line leaves the live dot to the stream: on while live, off when the stream ends', async () => {
  const { page } = await pages.open();
  await waitForReady(page);
  const live = { live: true, frames_sent: 900, dropped_frames: 0, fps: 30, bitrate_kbps: 2500, reconnects: 0 };
  await pages.host.script({ get_stream_status: { result: live } });
  await until(page, () => document.getElementById('liveDot').classList.contains('live'), null, { what: 'the dot to go live' });
  await pages.host.script({ get_stream_status: { result: live }, create_scene: { error: 'disk full' } });
  await page.click('#btnNewScene');
  await until(page, () => document.getElementById('statusText').textContent === 'Error: disk full', null,
    { what: 'the error shown' });
  const during = await page.evaluate(() => ({
    dot: document.getElementById('liveDot').classList.contains('live'),
    error: document.getElementById('statusText').classList.contains('status-error'),
  }));
  assert.deepEqual(during, { dot: true, error: true });
  // The stream ends while the error is still shown: the dot follows the stream.
  await pages.host.script({ get_stream_status: { result: { ...live, live: false } } });
  await until(page, () => !document.getElementById('liveDot').classList.contains('live'), null,
    { what: 'the dot to follow the ended stream' });
});

test('a source name shows at least 16 characters at 1440 x 900, an ellipsis beyond, the whole name as its tooltip', async () => {
  const { page } = await pages.open();
  await page.setViewportSize({ width: 1440, height: 900 });
  await waitForReady(page);
  const name = await page.$eval('.card[data-src-id="pic"] .name', (el) => {
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = getComputedStyle(el).font;
    return {
      title: el.title,
      room: el.clientWidth,
      first16: ctx.measureText(el.textContent.slice(0, 16)).width,
      cut: el.scrollWidth > el.clientWidth,
      ellipsis: getComputedStyle(el).textOverflow,
    };
  });
  assert.equal(name.title, 'Lower third picture');
  assert.ok(name.room >= name.first16, `${name.room}px of room for ${name.first16}px of 16 characters`);
  assert.equal(name.ellipsis, 'ellipsis');
  // A name longer than the room is cut with the ellipsis, its card as high as any other.
  await page.evaluate(async () => {
    const { update } = await import('/modules/store.js');
    update('sources', (s) => {
      s.scenes[0].sources[0].name = 'A picture with a name far too long for the list';
    });
  });
  const long = await page.$eval('.card[data-src-id="pic"] .name', (el) => ({ cut: el.scrollWidth > el.clientWidth, title: el.title }));
  assert.deepEqual(long, { cut: true, title: 'A picture with a name far too long for the list' });
});

test('REC keeps its place when its clock appears, also at an hour and more', async () => {
  const { page } = await pages.open();
  await waitForReady(page);
  const where = () => page.$eval('#btnRecord', (b) => { const r = b.getBoundingClientRect(); return [r.x, r.y, r.width]; });
  const before = await where();
  // The page's copy says a recording runs (drawn only): the clock shows beside REC.
  await page.evaluate(async () => {
    (await import('/modules/store.js')).update('recording', (s) => { s.recording = true; s.recordingStart = Date.now() - 6001e3; });
  });
  await until(page, () => getComputedStyle(document.getElementById('recIndicator')).display !== 'none'
    && document.getElementById('recTimer').textContent === '100:01', null, { what: 'the clock' });
  assert.deepEqual(await where(), before);
  const clock = await page.$eval('#recIndicator', (el) => el.scrollWidth <= el.parentElement.clientWidth);
  assert.ok(clock, 'the clock fits its slot');
});

// The ranges the engine takes for each slider's value (beyond them it clamps); sharpen's strength is
// scaled by 1.5 before its clamp to 5.
const ENGINE_RANGES = [
  ['fChromaTol', 0.01, 1], ['fChromaFeather', 0, 1], ['fBrightness', -1, 1], ['fContrast', -1000, 1000],
  ['fSaturation', 0, 3], ['fSharpenStr', -2 / 1.5, 5 / 1.5], ['fHueShift', -360, 360],
];

test('every filter slider stays inside the range the engine takes, and reaches its upper end where it is small', async () => {
  const { page } = await pages.open();
  await waitForReady(page);
  const sliders = await page.$$eval('input[type="range"]', (all) => all.map((el) => [el.id, Number(el.min), Number(el.max)]));
  assert.deepEqual(sliders.map(([id]) => id).sort(), ENGINE_RANGES.map(([id]) => id).sort(), 'every slider has its range here');
  for (const [id, min, max] of sliders) {
    const [, low, high] = ENGINE_RANGES.find(([x]) => x === id);
    assert.ok(min >= low - 1e-9 && max <= high + 1e-9, `${id} ${min}..${max} inside ${low}..${high}`);
  }
  const byId = Object.fromEntries(sliders.map(([id, min, max]) => [id, [min, max]]));
  assert.deepEqual([byId.fSaturation, byId.fChromaTol], [[0, 3], [0.01, 1]]);
  assert.ok(byId.fSharpenStr[1] >= 3.3, 'sharpen reaches the engine\'s strongest');
});

test('the page names what this build uses: no Windows or macOS facility in its text', async () => {
  const { page } = await pages.open();
  await waitForReady(page);
  await everythingShown(page);
  const text = await page.evaluate(() => `${document.body.textContent} ${[...document.querySelectorAll('[title], [placeholder]')]
    .map((el) => `${el.title || ''} ${el.placeholder || ''}`).join(' ')}`);
  for (const word of [/\bWindows\b/, /WASAPI/, /Graphics Capture/, /macOS/, /DirectShow/, /MSMF/, /AVFoundation/]) {
    assert.doesNotMatch(text, word);
  }
  for (const word of ['PulseAudio', 'V4L2', 'video group', 'XShm']) assert.ok(text.includes(word), word);
});
