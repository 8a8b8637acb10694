// The audio block of the inspector, the camera's AI buttons and the level
// meter, against the real native side with a private PulseAudio (null sink)
// and nginx-rtmp: presets, the single audio actions, mute and monitor, the
// stored background blur, the unavailable framing, one stream restart per
// preset, and the meter with a tone, with no input, and its scaling.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import {
  logRows, openPage, startHost, statusText, until, usePages, waitForReady,
} from './harness.js';
import { liveFfmpegPids, startPulse, startRtmp } from './services.js';

const transform = { x: 0, y: 0, width: 1, height: 1, rotation: 0, opacity: 1 };
const source = (id, name, kind) => ({
  id, name, kind, transform, visible: true, preview_enabled: true, on_air_enabled: true, locked: false, config: {},
});
const SEED = JSON.stringify({
  scenes: [{ id: 'scene-a', name: 'Main', sources: [source('mic-1', 'Mic', 'audio_input'), source('cam-1', 'Cam', 'camera')] }],
  active_scene_id: 'scene-a',
  settings: {
    output: { width: 640, height: 360, fps: 30, video_bitrate: 800, audio_bitrate: 128, encoder: 'libx264' },
    rtmp_targets: [], performance_mode: false, theme: 'dark',
  },
});

let pulse;
let rtmp;
const pages = usePages(async () => {
  [pulse, rtmp] = await Promise.all([startPulse(), startRtmp()]);
  return { audioLevels: true, env: pulse.env, appdata: { 'orvex/state.json': SEED } };
});
after(async () => {
  await rtmp?.stop();
  await pulse?.stop();
});

const invokeIn = (page, cmd, args = {}, timeoutMs = 30000) => page.evaluate(
  async ([c, a, t]) => (await import('/modules/bridge.js')).invoke(c, a, t), [cmd, args, timeoutMs]);
const press = (page, id) => page.$eval(`#${id}`, (b) => b.click());
const setField = (page, id, value) => page.$eval(`#${id}`, (el, v) => {
  if (el.type === 'checkbox') el.checked = v;
  else el.value = v;
  el.dispatchEvent(new Event('change', { bubbles: true }));
}, value);
const storedAudio = async (page, id) => (await invokeIn(page, 'get_scenes'))[0].sources.find((s) => s.id === id);
const since = async () => (await pages.host.calls()).length;
const callsFrom = async (n) => (await pages.host.calls()).slice(n).filter((c) => c.name !== 'get_perf_metrics'
  && c.name !== 'get_stream_status');

async function logLine(page, text) {
  await until(page, (t) => [...document.querySelectorAll('#logs > .log')].some((r) => r.textContent.includes(t)),
    text, { what: `the log line "${text}"` });
  return (await logRows(page)).find((r) => r.text.includes(text));
}

async function readyWith(sourceId) {
  const opened = await pages.open();
  await waitForReady(opened.page);
  if (sourceId) await opened.page.click(`.card[data-src-id="${sourceId}"] .name`);
  return opened.page;
}

const controls = (page) => page.evaluate(() => ({
  gain: document.getElementById('audioGain').value,
  sync: document.getElementById('audioSyncOffset').value,
  compressor: document.getElementById('audioCompressor').checked,
  limiter: document.getElementById('audioLimiter').checked,
  gate: document.getElementById('audioNoiseGate').value,
}));

// [key, gain, sync, compressor, limiter, gate]
const PRESETS = [
  ['voice_clean', 4, 0, true, true, -42],
  ['broadcast_punch', 6, 0, true, true, -36],
  ['game_audio', 0, 0, false, true, -50],
  ['low_latency', 2, 0, true, false, -50],
  ['default', 0, 0, false, false, -48],
];

test('each preset goes out as one command and sets the five values natively and in the controls', async () => {
  const page = await readyWith('mic-1');
  assert.deepEqual(await page.$$eval('#audioPreset option', (o) => o.map((x) => [x.value, x.textContent])),
    [['default', 'Default'], ['voice_clean', 'Voice Clean'], ['broadcast_punch', 'Broadcast Punch'],
      ['game_audio', 'Game Audio'], ['low_latency', 'Low Latency']]);
  for (const [key, gainDb, syncOffsetMs, compressor, limiter, noiseGateDb] of PRESETS) {
    await setField(page, 'audioPreset', key);
    const n = await since();
    await press(page, 'btnApplyAudioPreset');
    assert.equal((await logLine(page, `Audio preset applied: ${key}`)).level, 'ok');
    assert.deepEqual((await callsFrom(n)).map((c) => [c.name, c.args]), [['set_source_audio_preset',
      { sourceId: 'mic-1', gainDb, syncOffsetMs, compressor, limiter, noiseGateDb }]], key);
    assert.deepEqual(await controls(page), {
      gain: String(gainDb), sync: String(syncOffsetMs), compressor, limiter, gate: String(noiseGateDb),
    }, key);
    const { audio } = await storedAudio(page, 'mic-1');
    assert.deepEqual([audio.gain_db, audio.sync_offset_ms, audio.filters.compressor, audio.filters.limiter,
      audio.filters.noise_gate_db], [gainDb, syncOffsetMs, compressor, limiter, noiseGateDb], `${key} stored`);
  }
  // A key outside the table applies the default row.
  await page.$eval('#audioPreset', (s) => s.append(new Option('Other', 'other')));
  await setField(page, 'audioPreset', 'other');
  const n = await since();
  await press(page, 'btnApplyAudioPreset');
  await logLine(page, 'Audio preset applied: other');
  assert.equal((await callsFrom(n))[0].args.noiseGateDb, -48);
});

// The choice list shows the preset the source holds, read back on a fresh
// page, and "Custom" for values that are no preset's.
test('the inspector shows the stored preset, or Custom', async () => {
  let page = await readyWith('mic-1');
  const shown = () => page.$eval('#audioPreset', (s) => [s.value, s.selectedOptions[0]?.textContent]);
  assert.deepEqual(await shown(), ['default', 'Default'], 'a source whose audio was never set');
  await setField(page, 'audioPreset', 'voice_clean');
  await press(page, 'btnApplyAudioPreset');
  await logLine(page, 'Audio preset applied: voice_clean');
  await pages.closePage();
  page = await readyWith('mic-1');
  assert.deepEqual(await shown(), ['voice_clean', 'Voice Clean'], 'after a reload');
  await setField(page, 'audioGain', '5');
  await press(page, 'btnApplyAudioGain');
  await logLine(page, 'Audio gain applied: 5.0 dB');
  assert.deepEqual(await shown(), ['', 'Custom']);
  await setField(page, 'audioPreset', 'default');
  await press(page, 'btnApplyAudioPreset');
  await logLine(page, 'Audio preset applied: default');
  assert.deepEqual(await shown(), ['default', 'Default']);
  assert.equal(await page.$$eval('#audioPreset option', (o) => o.length), 5, 'Custom is gone again');
});

// [fields to set, button, commands expected [name, args without sourceId], log line, stored check]
const SINGLE = [
  [{ audioGain: '30' }, 'btnApplyAudioGain', [['set_source_audio_gain', { gainDb: 30 }]],
    'Audio gain applied: 30.0 dB', (a) => a.gain_db === 24],
  [{ audioGain: '' }, 'btnApplyAudioGain', [['set_source_audio_gain', { gainDb: 0 }]],
    'Audio gain applied: 0.0 dB', (a) => a.gain_db === 0],
  [{ audioSyncOffset: '120' }, 'btnApplyAudioSyncOffset', [['set_source_audio_sync_offset', { syncOffsetMs: 120 }]],
    'Audio sync offset applied: 120 ms', (a) => a.sync_offset_ms === 120],
  [{ audioCompressor: true, audioLimiter: false }, 'btnApplyAudioFilters',
    [['set_source_audio_compressor', { enabled: true }], ['set_source_audio_limiter', { enabled: false }]],
    'Audio filters applied: compressor=ON, limiter=OFF', (a) => a.filters.compressor && !a.filters.limiter],
  [{ audioNoiseGate: '' }, 'btnApplyAudioNoiseGate', [['set_source_audio_noise_gate', { thresholdDb: -48 }]],
    'Audio noise gate applied: -48.0 dB', (a) => a.filters.noise_gate_db === -48],
  [{ audioNoiseGate: '-100' }, 'btnApplyAudioNoiseGate', [['set_source_audio_noise_gate', { thresholdDb: -100 }]],
    'Audio noise gate applied: -100.0 dB', (a) => a.filters.noise_gate_db === -80],
];

test('gain, sync offset, compressor with limiter and noise gate, one action each', async () => {
  const page = await readyWith('mic-1');
  for (const [fields, button, commands, line, stored] of SINGLE) {
    for (const [id, value] of Object.entries(fields)) await setField(page, id, value);
    await page.evaluate(() => { document.getElementById('logs').replaceChildren(); });
    const n = await since();
    const rowsBefore = (await logRows(page)).filter((r) => r.text.endsWith(`] ${message}`)).length;
    await press(page, button);
    assert.equal((await logLine(page, line)).level, 'ok', line);
    assert.deepEqual((await callsFrom(n)).map((c) => [c.name, c.args]),
      commands.map(([name, args]) => [name, { sourceId: 'mic-1', ...args }]), line);
    assert.ok(stored((await storedAudio(page, 'mic-1')).audio), `${line}: stored`);
  }
  // The page's copy keeps the gain as sent until the scenes are read again.
  await setField(page, 'audioGain', '30');
  await press(page, 'btnApplyAudioGain');
  await until(page, () => document.getElementById('logs').textContent.includes('30.0 dB'));
  assert.equal(await page.inputValue('#audioGain'), '30');
  const reread = await page.evaluate(async () => {
    await (await import('/modules/actions/scenes.js')).refreshScenes();
    return document.getElementById('audioGain').value;
  });
  assert.equal(reread, '24');
});

test('mute and monitor switch on and off, the buttons say what the next press does', async () => {
  const page = await readyWith('mic-1');
  // A copy without a mute value counts as not muted.
  await page.evaluate(async () => {
    const { selectedSource } = await import('/modules/selectors.js');
    (await import('/modules/store.js')).update('sources', (s) => { delete selectedSource(s).audio.mute; });
  });
  const steps = [
    ['btnToggleAudioMute', 'Audio mute: ON', 'Unmute', (a) => a.mute === true],
    ['btnToggleAudioMute', 'Audio mute: OFF', 'Mute', (a) => a.mute === false],
    ['btnToggleAudioMonitor', 'Audio monitor: ON', 'Mon Off', (a) => a.monitor === true],
    ['btnToggleAudioMonitor', 'Audio monitor: OFF', 'Mon On', (a) => a.monitor === false],
  ];
  for (const [button, line, text, stored] of steps) {
    await page.evaluate(() => { document.getElementById('logs').replaceChildren(); });
    await press(page, button);
    await logLine(page, line);
    assert.equal(await page.textContent(`#${button}`), text, line);
    assert.ok(stored((await storedAudio(page, 'mic-1')).audio), `${line}: stored`);
  }
});

test('audio actions need an audio source; a refused preset leaves the copy and the controls', async () => {
  const page = await readyWith('cam-1');
  const cases = [
    ['btnApplyAudioPreset', 'Select an audio source first'],
    ['btnApplyAudioGain', 'Select an audio source first'],
    ['btnApplyAudioNoiseGate', 'Select an audio source first'],
    ['btnToggleAudioMute', 'Select an audio source'],
    ['btnToggleAudioMonitor', 'Select an audio source'],
  ];
  for (const [button, message] of cases) {
    await page.keyboard.press('Shift');  // the shown error gives way
    const n = await since();
    const rowsBefore = (await logRows(page)).filter((r) => r.text.endsWith(`] ${message}`)).length;
    await press(page, button);
    await until(page, (m) => document.getElementById('statusText').textContent === `Error: ${m}`, message);
    const rows = (await logRows(page)).filter((r) => r.text.endsWith(`] ${message}`));
    assert.deepEqual([rows.length - rowsBefore, rows[0].level], [1, 'error'], button);
    assert.deepEqual(await callsFrom(n), [], `${button} sends nothing`);
  }
  await page.click('.card[data-src-id="mic-1"] .name');
  await pages.host.script({ set_source_audio_preset: { error: 'Source not found: mic-1' } });
  const before = await controls(page);
  const copy = await page.evaluate(async () => (await import('/modules/selectors.js')).selectedSource((await import('/modules/store.js')).snapshot()).audio);
  await setField(page, 'audioPreset', 'broadcast_punch');
  await press(page, 'btnApplyAudioPreset');
  await until(page, () => document.getElementById('statusText').textContent === 'Error: Source not found: mic-1');
  assert.deepEqual(await controls(page), before);
  assert.deepEqual(await page.evaluate(async () => (await import('/modules/selectors.js')).selectedSource((await import('/modules/store.js')).snapshot()).audio), copy);
});

test('BG Blur switches the stored background mode on and off and shows it; Framing is shown unavailable', async () => {
  let page = await readyWith('cam-1');
  const blur = () => page.$eval('#btnCamBgBlur', (b) => [b.classList.contains('active'), b.getAttribute('aria-pressed')]);
  for (const [mode, line, shown] of [['blur', 'Background blur enabled', [true, 'true']],
    ['', 'Background blur disabled', [false, 'false']], ['blur', 'Background blur enabled', [true, 'true']]]) {
    await page.evaluate(() => { document.getElementById('logs').replaceChildren(); });
    const n = await since();
    await press(page, 'btnCamBgBlur');
    assert.equal((await logLine(page, line)).level, 'ok');
    assert.deepEqual((await callsFrom(n)).map((c) => [c.name, c.args]),
      [['set_background_mode', { sourceId: 'cam-1', mode }]]);
    assert.deepEqual(await blur(), shown, line);
    assert.equal((await storedAudio(page, 'cam-1')).ai_filters.background_mode, mode, `${line}: stored`);
  }
  // A new page draws the stored state when the camera is selected.
  await pages.closePage();
  page = await readyWith(null);
  assert.deepEqual(await blur(), [false, 'false']);
  await page.click('.card[data-src-id="cam-1"] .name');
  await until(page, () => document.getElementById('btnCamBgBlur').classList.contains('active'), null,
    { what: 'the stored blur drawn' });
  assert.deepEqual(await blur(), [true, 'true']);
  // Framing is not a button that always fails: it is drawn unavailable and sends nothing.
  const framing = await page.$eval('#btnCamFraming', (b) => ({ disabled: b.disabled, title: b.title, text: b.textContent }));
  assert.deepEqual(framing, { disabled: true, title: 'Auto framing not yet available in FFmpeg pipeline', text: 'Framing' });
  const n = await since();
  await press(page, 'btnCamFraming');
  await page.waitForTimeout(300);
  assert.deepEqual((await callsFrom(n)).map((c) => c.name), []);
  assert.equal(await statusText(page), 'Ready');
  await invokeIn(page, 'set_background_mode', { sourceId: 'cam-1', mode: '' });
});

test('a preset applied while live reaches the running stream: the same ffmpeg streams on, nothing restarts', async () => {
  const page = await readyWith('mic-1');
  const key = `audio_${process.pid}_${Date.now()}`;
  await invokeIn(page, 'start_stream', { target: { label: 'test', url: rtmp.liveUrl, stream_key: key, platform: null } });
  try {
    const end = Date.now() + 15000;
    while (liveFfmpegPids().length !== 1 && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    await new Promise((r) => setTimeout(r, 1000));
    const before = liveFfmpegPids();
    assert.equal(before.length, 1, 'one ffmpeg streams');
    const seen = new Set(before);
    const watch = setInterval(() => liveFfmpegPids().forEach((pid) => seen.add(pid)), 20);
    await setField(page, 'audioPreset', 'voice_clean');
    await press(page, 'btnApplyAudioPreset');
    await logLine(page, 'Audio preset applied: voice_clean');
    await new Promise((r) => setTimeout(r, 2500));
    clearInterval(watch);
    const started = [...seen].filter((pid) => !before.includes(pid));
    assert.deepEqual(started, [], `no new ffmpeg, ffmpeg ids ${[...seen].join(', ')}`);
    assert.deepEqual(liveFfmpegPids(), before, 'the same ffmpeg streams on');
    assert.ok(!(await logRows(page)).some((r) => r.text.includes('Stream restarting')), 'no restart is announced');
  } finally {
    await invokeIn(page, 'stop_stream');
  }
});

// The meter's fill in percent of the track (the fill is scaled along it).
const meter = (page) => page.evaluate(() => ({
  fill: 100 * Number(/scaleX\(([^)]*)\)/.exec(document.getElementById('vuFill').style.transform)?.[1] ?? 0),
  label: document.getElementById('vuLabel').textContent,
}));

test('the level meter moves with a tone played into the default input and falls back when it stops', async () => {
  const page = await readyWith(null);
  const moving = (min) => until(page, (m) => {
    const fill = 100 * Number(/scaleX\(([^)]*)\)/.exec(document.getElementById('vuFill').style.transform)?.[1] ?? 0);
    return m > 0 ? fill > m : fill < -m;
  }, min, { timeout: 15000, what: `a meter fill ${min > 0 ? 'above' : 'below'} ${Math.abs(min)}%` });
  await moving(-1);
  const tone = pulse.playTone(440);
  try {
    await moving(3);
    const { label } = await meter(page);
    assert.match(label, /^-\d+\.\d dBFS$/);
    assert.ok(Number.parseFloat(label) > -40, label);
  } finally {
    tone.kill('SIGTERM');
  }
  await moving(-1);
});

test('with no input the meter reads "No Mic"; levels scale linearly and the selected source wins', async () => {
  const host = await startHost({ audioLevels: true, env: { PULSE_SERVER: 'unix:/nonexistent/pulse', XDG_RUNTIME_DIR: '/nonexistent' }, appdata: { 'orvex/state.json': SEED } });
  const opened = await openPage(pages.browser, host);
  try {
    const { page } = opened;
    await waitForReady(page);
    await until(page, () => document.getElementById('vuLabel').textContent === 'No Mic', null, { what: '"No Mic"' });
    assert.deepEqual(await meter(page), { fill: 0, label: 'No Mic' });
    // Drawn a moment after the event (with no preview pictures, on its own), and read when the
    // expected label is written: the host's own empty level events go on meanwhile.
    const paint = (payload, selected, expected) => page.evaluate(async ([p, sel, want]) => {
      (await import('/modules/store.js')).update('selection', (s) => { s.selectedSourceId = sel; });
      const label = document.getElementById('vuLabel');
      const read = () => ({
        fill: document.getElementById('vuFill').style.transform,
        peak: document.querySelector('.vu-peak').style.transform,
        label: label.textContent,
      });
      const drawn = new Promise((resolve) => {
        const seen = new MutationObserver(() => {
          if (label.textContent !== want) return;
          seen.disconnect();
          resolve(read());
        });
        seen.observe(label, { childList: true, characterData: true, subtree: true });
      });
      window.__ORVEX_INTERNALS__.deliver('audio:levels', p);
      return label.textContent === want ? read() : drawn;
    }, [payload, selected, expected]);
    const level = (rms, peak, db) => ({ rms_dbfs: db, peak_dbfs: db + 4, rms_normalized: rms, peak_normalized: peak });
    assert.deepEqual(await paint({ __default__: level(0.5, 0.8, -6.02) }, 'cam-1', '-6.0 dBFS'),
      { fill: 'scaleX(0.5)', peak: 'translateX(80%)', label: '-6.0 dBFS' });
    assert.deepEqual(await paint({ __default__: level(0.1, 0.2, -20), 'mic-1': level(0.25, 0.3, -12.04) }, 'mic-1', '-12.0 dBFS'),
      { fill: 'scaleX(0.25)', peak: 'translateX(30%)', label: '-12.0 dBFS' });
    assert.deepEqual(await paint({ 'mic-1': level(0.25, 0.3, -12.04) }, 'cam-1', 'No Mic'),
      { fill: 'scaleX(0)', peak: 'translateX(0%)', label: 'No Mic' });
  } finally {
    await opened.close();
    await host.stop();
  }
});
