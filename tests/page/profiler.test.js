// The live figures and diagnostics: the one-second stats poll and what it
// draws, the profiler's scores and verdict, the Engine Stats classes, the
// runtime diagnostics overlay and the stream diagnostics files.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { logHas, logRowWith, logRows, statusText, until, usePages, waitForReady, waitForStatus } from './harness.js';
import { startPulse, startRtmp, startXvfb } from './services.js';

const services = {};
const pages = usePages(async () => {
  [services.x, services.pulse, services.rtmp] = await Promise.all([startXvfb(), startPulse(), startRtmp()]);
  return {
    env: {
      ...services.x.env,
      ...services.pulse.env,
      // configured, but no such binary, and with custom arguments
      ORVEX_MEDIAPIPE_SIDECAR: '/nonexistent/orvex-sidecar',
      ORVEX_MEDIAPIPE_SIDECAR_ARGS: '--model selfie',
    },
  };
});
after(async () => {
  await Promise.all(Object.values(services).map((s) => s.stop()));
});

// The page's stats actions, the profiler view's bar, and the store, for a function run in the page.
const modules = async () => ({
  mod: { ...(await import('/modules/actions/stats.js')), setProfilerBar: (await import('/modules/views/profiler.js')).setProfilerBar },
  store: await import('/modules/store.js'),
});

async function readyPage(options) {
  const opened = await pages.open(options);
  await waitForReady(opened.page);
  await opened.page.evaluate(`window.__modules = ${modules.toString()}`);
  return opened.page;
}

const clickHidden = (page, id) => page.$eval(`#${id}`, (el) => el.click());

// ---------------------------------------------------------------------------
// The profiler

const GRADIENTS = {
  green: 'linear-gradient(90deg, rgb(28, 207, 147), rgb(46, 161, 255))',
  amber: 'linear-gradient(90deg, rgb(242, 209, 79), rgb(255, 155, 74))',
  red: 'linear-gradient(90deg, rgb(255, 122, 134), rgb(255, 75, 112))',
};
const VERDICT = {
  Stable: ['health-dot ok', 'rgb(114, 233, 160)'],
  Watch: ['health-dot warn', 'rgb(255, 207, 106)'],
  Critical: ['health-dot bad', 'rgb(255, 138, 166)'],
};

// [what, averages before [fps, encode ms, cpu], snapshot [fps, encode ms, cpu],
//  dropped frames [before, now], last draw (seconds ago), bars [pacing, encoder, drop risk], verdict]
const PROFILER_CASES = [
  ['nothing running', [0, 0, 0], [0, 0, 5], [0, 0], 1, [['0%', 'red'], ['100%', 'green'], ['100%', 'green']], 'Watch'],
  ['steady 60 fps, 5 ms encode', [60, 5, 30], [60, 5, 30], [0, 0], 1,
    [['100%', 'green'], ['57%', 'amber'], ['100%', 'green']], 'Stable'],
  ['15 fps against a 30 fps target, 30 ms encode, CPU average 90', [15, 30, 90], [15, 30, 90], [0, 0], 1,
    [['0%', 'red'], ['0%', 'red'], ['75%', 'green']], 'Critical'],
  ['one new drop in four seconds', [30, 0, 10], [30, 0, 10], [10, 11], 4,
    [['100%', 'green'], ['100%', 'green'], ['45%', 'amber']], 'Stable'],
  ['a restarted drop counter brings no new drops', [30, 0, 90], [30, 0, 90], [50, 3], 1,
    [['100%', 'green'], ['100%', 'green'], ['75%', 'green']], 'Stable'],
  ['a last draw in the future counts as one second ago', [30, 0, 10], [30, 0, 10], [0, 1], -5,
    [['100%', 'green'], ['100%', 'green'], ['0%', 'red']], 'Watch'],
];

async function renderProfilerCase(arg) {
  const { mod, store } = await window.__modules();
  const [averages, [fps, encode_ms, cpu_percent], [before, dropped], secsAgo] = arg;
  store.update('stats', (s) => {
    s.profiler = { emaFps: averages[0], emaEncodeMs: averages[1], emaCpu: averages[2] };
    s.lastDroppedFrames = before;
    s.lastStatsAt = Date.now() - secsAgo * 1000;
  });
  mod.takeMetrics({ fps, encode_ms, cpu_percent, gpu_percent: null }, { live: false, dropped_frames: dropped });
  const state = store.snapshot();
  const bar = (id) => [document.getElementById(`${id}Text`).textContent, document.getElementById(id).style.width,
    document.getElementById(id).style.backgroundImage];
  const prof = document.getElementById('profHealth');
  return {
    bars: ['profFramePace', 'profEncoder', 'profDropRisk'].map(bar),
    verdict: prof.textContent,
    color: prof.style.color,
    label: document.getElementById('healthLabel').textContent,
    dot: document.getElementById('healthDot').className,
    lastDropped: state.lastDroppedFrames,
    drawnAgo: Date.now() - state.lastStatsAt,
  };
}

test('profiler scores, bars and verdict', async () => {
  const page = await readyPage();
  for (const [what, averages, snapshot, drops, secsAgo, bars, verdict] of PROFILER_CASES) {
    const got = await page.evaluate(renderProfilerCase, [averages, snapshot, drops, secsAgo]);
    assert.deepEqual(got.bars, bars.map(([text, g]) => [text, text, GRADIENTS[g]]), what);
    assert.deepEqual([got.verdict, got.label, got.dot, got.color], [verdict, verdict, ...VERDICT[verdict]], what);
    assert.equal(got.lastDropped, drops[1], `${what}: the drop count is kept`);
    assert.ok(got.drawnAgo >= 0 && got.drawnAgo < 1000, `${what}: the draw time is kept`);
  }

  // Running averages: an average of 0 takes the next value as it is; after that the new value weighs 0.24.
  const averages = await page.evaluate(async (snapshots) => {
    const { mod, store } = await window.__modules();
    store.update('stats', (s) => { s.profiler = { emaFps: 0, emaEncodeMs: 0, emaCpu: 0 }; });
    return snapshots.map(([fps, encode_ms, cpu_percent]) => {
      mod.takeMetrics({ fps, encode_ms, cpu_percent }, {});
      const { profiler } = store.snapshot();
      return [profiler.emaFps, profiler.emaEncodeMs, profiler.emaCpu];
    });
  }, [[30, 0, 50], [60, 10, 100]]);
  const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) < 1e-9);
  assert.ok(near(averages[0], [30, 0, 50]), JSON.stringify(averages[0]));
  assert.ok(near(averages[1], [37.2, 10, 62]), JSON.stringify(averages[1]));

  // A bar's gradient follows the unrounded percentage.
  const BARS = [[74, '74%', 'amber'], [74.4, '74%', 'green'], [44, '44%', 'red'], [44.4, '44%', 'amber'],
    [-5, '0%', 'red'], [150, '100%', 'green'], [null, '0%', 'red'], [Number.NaN, '0%', 'red']];
  const drawn = await page.evaluate(async (pcts) => {
    const { mod } = await window.__modules();
    const fill = document.createElement('div');
    const text = document.createElement('span');
    return pcts.map((pct) => {
      mod.setProfilerBar(fill, text, pct);
      return [text.textContent, fill.style.width, fill.style.backgroundImage];
    });
  }, BARS.map(([pct]) => pct));
  assert.deepEqual(drawn, BARS.map(([, text, g]) => [text, text, GRADIENTS[g]]));
});

// [id, perf, status, text, class]
const ENGINE_STATS = [
  ['engineStatCpu', { cpu_percent: 69.9 }, {}, '69.9%', 'stat-ok'],
  ['engineStatCpu', { cpu_percent: 70 }, {}, '70.0%', 'stat-warn'],
  ['engineStatCpu', { cpu_percent: 88 }, {}, '88.0%', 'stat-bad'],
  ['engineStatCpu', { cpu_percent: null }, {}, '0.0%', 'stat-ok'],
  ['engineStatGpu', { gpu_percent: null }, {}, '—', ''],
  ['engineStatGpu', { gpu_percent: 79.9 }, {}, '79.9%', 'stat-ok'],
  ['engineStatGpu', { gpu_percent: 80 }, {}, '80.0%', 'stat-warn'],
  ['engineStatGpu', { gpu_percent: 95 }, {}, '95.0%', 'stat-bad'],
  ['engineStatFps', { fps: 24.6 }, {}, '25', 'stat-warn'],
  ['engineStatFps', { fps: 25 }, {}, '25', 'stat-ok'],
  ['engineStatEncode', { encode_ms: 19.9 }, {}, '19.9 ms', 'stat-ok'],
  ['engineStatEncode', { encode_ms: 20 }, {}, '20.0 ms', 'stat-warn'],
  ['engineStatEncode', { encode_ms: 35 }, {}, '35.0 ms', 'stat-bad'],
  ['engineStatDrop', {}, { frames_sent: 0, dropped_frames: 5 }, '0.0%', 'stat-ok'],
  ['engineStatDrop', {}, { frames_sent: 1000, dropped_frames: 0 }, '0.0%', 'stat-ok'],
  ['engineStatDrop', {}, { frames_sent: 1000, dropped_frames: 1 }, '0.1%', 'stat-warn'],
  ['engineStatDrop', {}, { frames_sent: 1000, dropped_frames: 5 }, '0.5%', 'stat-warn'],
  ['engineStatDrop', {}, { frames_sent: 1000, dropped_frames: 6 }, '0.6%', 'stat-bad'],
];

test('Engine Stats: values and the one class each gets', async () => {
  const page = await readyPage();
  const got = await page.evaluate(async (cases) => {
    const { mod } = await window.__modules();
    return cases.map(([id, perf, status]) => {
      const el = document.getElementById(id);
      el.className = 'stat-bad stale';
      mod.takeMetrics(perf, status);
      return [el.textContent, el.className];
    });
  }, ENGINE_STATS);
  assert.deepEqual(got, ENGINE_STATS.map(([id, , , text, cls]) => [text, cls]), JSON.stringify(got));
  // While live the FPS is the stream's own rate as the status gives it, never
  // the engine's count of preview pictures (15 a second) nor a rate over the
  // time between polls; a status without it shows a dash.
  const live = await page.evaluate(async () => {
    const { mod } = await window.__modules();
    const fps = document.getElementById('engineStatFps');
    const shown = [];
    for (const status of [{ live: true, frames_sent: 300 }, { live: true, frames_sent: 330, fps: 29.97 },
      { live: true, frames_sent: 0, fps: 0 }, { live: true, frames_sent: 360, fps: null }, { live: false }]) {
      mod.takeMetrics({ fps: 15 }, status);
      shown.push([fps.textContent, fps.className, /FPS (\S+)/.exec(document.getElementById('miniStats').textContent)[1]]);
    }
    return shown;
  });
  assert.deepEqual(live, [['—', '', '—'], ['30', 'stat-ok', '30'], ['0', 'stat-warn', '0'], ['—', '', '—'],
    ['15', 'stat-warn', '15']]);
  // A missing value element is skipped; the others are still written.
  const rest = await page.evaluate(async () => {
    const { mod } = await window.__modules();
    const cpu = document.getElementById('engineStatCpu');
    const parent = cpu.parentNode;
    cpu.remove();
    mod.takeMetrics({ cpu_percent: 50, fps: 30 }, {});
    parent.append(cpu);
    return document.getElementById('engineStatFps').textContent;
  });
  assert.equal(rest, '30');
});

// ---------------------------------------------------------------------------
// The poll

const readPoll = (page) => page.evaluate(() => ({
  metrics: [...document.querySelectorAll('#metrics > .metric')]
    .map((m) => [m.firstChild.textContent, m.querySelector('.v').textContent]),
  mini: document.getElementById('miniStats').textContent,
  meta: document.getElementById('streamMeta').textContent,
  status: document.getElementById('statusText').textContent,
  lit: document.getElementById('liveDot').classList.contains('live'),
  gpu: [document.getElementById('engineStatGpu').textContent, document.getElementById('engineStatGpu').className],
  label: document.getElementById('healthLabel').textContent,
  dot: document.getElementById('healthDot').className,
}));

test('the poll while not live, from the real native side', async () => {
  const page = await readyPage();
  await until(page, () => document.querySelectorAll('#metrics > .metric').length === 12, null, { what: 'a poll' });
  const poll = await readPoll(page);
  const values = Object.fromEntries(poll.metrics);
  assert.deepEqual(poll.metrics.map(([label]) => label),
    ['CPU', 'RAM', 'GPU', 'FPS', 'Encode', 'Live', 'Health', 'Bitrate', 'Sent', 'Dropped', 'Reconnects', 'Fallback']);
  assert.match(values.CPU, /^\d+\.\d%$/);
  assert.match(values.RAM, /^[1-9]\d* MB$/);
  assert.match(values.FPS, /^\d+$/);
  assert.deepEqual([values.GPU, values.Encode, values.Live, values.Health, values.Bitrate, values.Sent, values.Dropped,
    values.Reconnects, values.Fallback], ['—', '0.0 ms', 'NO', 'OFFLINE', '0 kbps', '0', '0', '0', 'OFF']);
  assert.match(poll.mini, /^CPU \d+% \| RAM [1-9]\d*MB \| FPS \d+ \| Sent 0 \| Dropped 0$/);
  assert.deepEqual([poll.meta, poll.status, poll.lit, poll.gpu], ['offline', 'Ready', false, ['—', '']]);
  assert.ok(['Stable', 'Watch', 'Critical'].includes(poll.label));
  assert.equal(poll.dot, VERDICT[poll.label][0]);
  const polls = (await pages.host.calls()).filter((c) => c.name === 'get_stream_status' || c.name === 'get_perf_metrics');
  assert.ok(polls.every((c) => JSON.stringify(c.args) === '{}'));
});

test('the poll during a real stream to nginx-rtmp', async () => {
  const page = await readyPage();
  const started = await page.evaluate(async (url) => {
    const call = window.__ORVEX__.core.invoke;
    const settings = await call('get_settings', {});
    settings.output.video_bitrate = 6000;
    await call('save_settings', { settings });
    const scenes = await call('get_scenes', {});
    if (!scenes.length) await call('create_scene', { name: 'Live' });
    try {
      await call('start_stream', { target: { label: 'test', url, stream_key: 'profiler', platform: null } });
      return 'ok';
    } catch (err) {
      return String(err);
    }
  }, services.rtmp.liveUrl);
  assert.equal(started, 'ok');
  try {
    await waitForStatus(page, 'Live (healthy)', 15000);
    await until(page, () => /· [2-9]s ·/.test(document.getElementById('streamMeta').textContent), null,
      { what: 'two seconds of stream' });
    const poll = await readPoll(page);
    assert.match(poll.meta, /^LIVE 6000 kbps · \d+s · rc 0$/);
    assert.equal(poll.lit, true);
    assert.match(poll.mini, /\| Sent \d+ \| Dropped \d+$/);
    const values = Object.fromEntries(poll.metrics);
    assert.deepEqual([values.Live, values.Health, values.Bitrate], ['YES', 'HEALTHY', '6000 kbps']);
    assert.equal(await page.evaluate(async () => (await import('/modules/store.js')).snapshot().streamLive), true);
  } finally {
    await page.evaluate(() => window.__ORVEX__.core.invoke('stop_stream', {}));
  }
  await until(page, () => document.getElementById('streamMeta').textContent === 'offline', null,
    { timeout: 5000, what: 'the poll after the stop' });
  assert.equal(await statusText(page), 'Ready');
});

const LIVE = {
  live: true, health: 'healthy', bitrate_kbps: 4500, frames_sent: 900, dropped_frames: 0, reconnect_count: 0,
  last_reconnect_secs_ago: null, degraded_silent_audio: false, degraded_software_codec: true, duration_secs: 30,
  rtmp_url: 'rtmp://127.0.0.1/live',
};
const OFFLINE = { ...LIVE, live: false, health: 'offline', bitrate_kbps: 0, frames_sent: 0, duration_secs: 0 };

test('a slow stale answer never overwrites a newer poll', async () => {
  const page = await readyPage();
  await page.evaluate(async () => {
    const { snapshot } = await import('/modules/store.js');
    window.__seen = [];
    new MutationObserver(() => {
      window.__seen.push([document.getElementById('statusText').textContent, snapshot().streamLive]);
    }).observe(document.getElementById('statusText'), { childList: true, characterData: true, subtree: true });
  });
  const statusCalls = async () => (await pages.host.calls()).filter((c) => c.name === 'get_stream_status').length;
  // The next poll's status waits 2.5 s and says "not live"; every later one answers live at once.
  const before = await statusCalls();
  await pages.host.script({ get_stream_status: { delay_ms: 2500, result: OFFLINE } });
  for (let i = 0; i < 120 && (await statusCalls()) === before; i += 1) await page.waitForTimeout(25);
  assert.ok((await statusCalls()) > before, 'a poll asked while the slow answer was scripted');
  await pages.host.script({ get_stream_status: { result: LIVE } });
  await waitForStatus(page, 'Live (healthy)', 5000);
  await page.waitForTimeout(3000);  // the stale answer has come and gone
  const seen = await page.evaluate(() => window.__seen);
  const firstLive = seen.findIndex(([text]) => text === 'Live (healthy)');
  assert.deepEqual(seen.slice(firstLive).filter(([text, live]) => text !== 'Live (healthy)' || !live), [],
    JSON.stringify(seen));
  assert.match(await page.$eval('#streamMeta', (m) => m.textContent), /^LIVE 4500 kbps · 30s · rc 0 · fallback$/);
});

test('a failed poll logs its error and draws nothing, not even the answer that came', async () => {
  const page = await readyPage();
  // The sampler fails first, so that no poll asked meanwhile gets its figures
  // and the live status of the next script; then two polls fail with that status.
  await pages.host.script({ get_perf_metrics: { error: 'sampler gone' } });
  const failures = () => page.$$eval('#logs > .log', (rows) => rows
    .filter((r) => r.textContent.endsWith('Stats poll failed: sampler gone')).length);
  await until(page, () => document.getElementById('logs').textContent.includes('Stats poll failed: sampler gone'));
  await pages.host.script({ get_perf_metrics: { error: 'sampler gone' }, get_stream_status: { result: LIVE } });
  const before = await failures();
  await until(page, (n) => [...document.querySelectorAll('#logs > .log')]
    .filter((r) => r.textContent.endsWith('Stats poll failed: sampler gone')).length >= n + 2, before,
  { what: 'two polls failed with the live status scripted' });
  const poll = await readPoll(page);
  assert.deepEqual([poll.status, poll.lit, poll.meta, Object.fromEntries(poll.metrics).Live],
    ['Ready', false, 'offline', 'NO']);
  const failed = (await logRows(page)).find((r) => r.text.includes('Stats poll failed'));
  assert.equal(failed.level, 'error');
});

test('a poll that brings the figures of the last again writes nothing into the page', async () => {
  const page = await readyPage();
  const changes = await page.evaluate(async ([offline]) => {
    const { mod } = await window.__modules();
    const perf = { fps: 30, encode_ms: 4, cpu_percent: 12, ram_mb: 300, gpu_percent: null };
    // The smoothed scores settle after the first poll.
    for (let i = 0; i < 3; i += 1) mod.takeMetrics(perf, offline);
    const seen = new MutationObserver(() => {});
    seen.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    mod.takeMetrics(perf, offline);
    const records = seen.takeRecords();
    seen.disconnect();
    return records.map((r) => `${r.type} ${r.target.id || r.target.parentElement?.id || r.target.className}`);
  }, [OFFLINE]);
  assert.deepEqual(changes, []);
});

// ---------------------------------------------------------------------------
// Time-outs, under a fake clock

test('time-outs: 4 s for a poll, 8 s for a diagnostics file, 10 s for the runtime check', async () => {
  const page = await readyPage({ beforeLoad: (p) => p.clock.install({ time: 1_000_000 }) });
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  await pages.host.script({
    get_stream_status: { hang: true },
    read_stream_diagnostics_file: { hang: true },
    get_runtime_diagnostics: { hang: true },
  });
  await page.evaluate(() => {
    const select = document.getElementById('diagFileSelect');
    select.append(new Option('stream_diag_1.json', '/tmp/stream_diag_1.json'));
    select.value = '/tmp/stream_diag_1.json';
  });
  const since = (await pages.host.calls()).length;
  await page.evaluate(async () => { (await window.__modules()).mod.refreshStats(); });
  await clickHidden(page, 'btnViewDiag');
  await page.click('#btnDiag');
  const held = ['get_stream_status', 'read_stream_diagnostics_file', 'get_runtime_diagnostics'];
  const allAsked = async () => {
    const names = (await pages.host.calls()).slice(since).map((c) => c.name);
    return held.every((n) => names.includes(n));
  };
  for (let i = 0; i < 100 && !(await allAsked()); i += 1) await page.waitForTimeout(25);
  assert.ok(await allAsked(), 'the three calls reached the native side');
  const failures = async () => (await logRows(page)).filter((r) => /timed out/.test(r.text)).map((r) => r.text);
  const body = () => page.$eval('#diagModalBody', (b) => [b.textContent, b.firstElementChild.className]);
  await page.clock.runFor(3999);
  assert.deepEqual(await failures(), []);
  await page.clock.runFor(1);
  await until(page, () => document.getElementById('logs').textContent.includes('Stats poll failed'), null);
  assert.match((await failures())[0], /Stats poll failed: Command timed out: get_stream_status$/);
  await page.clock.runFor(3999);
  assert.equal((await failures()).some((t) => t.includes('read_stream_diagnostics_file')), false);
  await page.clock.runFor(1);
  await until(page, () => document.getElementById('logs').textContent.includes('timed out: read_stream'), null);
  assert.deepEqual(await body(), ['Running checks…', 'diag-loading']);
  await page.clock.runFor(1999);
  assert.deepEqual(await body(), ['Running checks…', 'diag-loading']);
  await page.clock.runFor(1);
  await until(page, () => document.getElementById('diagModalBody').textContent.startsWith('Failed'), null);
  assert.deepEqual(await body(), ['Failed: Error: Command timed out: get_runtime_diagnostics', 'diag-err']);
  assert.equal((await failures()).some((t) => t.includes('get_runtime_diagnostics')), false, 'the overlay logs nothing');
});

// ---------------------------------------------------------------------------
// The runtime diagnostics overlay

const readReport = (page) => page.evaluate(() => [...document.querySelectorAll('#diagModalBody > .diag-section')]
  .map((section) => ({
    title: section.querySelector('.diag-section-title').textContent,
    rows: [...section.querySelectorAll('.diag-row')].map((row) => [
      row.querySelector('.diag-row-key')?.textContent ?? null,
      row.lastElementChild.textContent,
      [...row.lastElementChild.classList].filter((c) => c.startsWith('diag-') && c !== 'diag-row-val').join(' '),
    ]),
    list: [...section.querySelectorAll('.diag-device-list > li')].map((li) => li.textContent),
  })));

test('the runtime diagnostics overlay from the real native side', async () => {
  const page = await readyPage();
  await page.click('#btnDiag');
  assert.equal(await page.$eval('#diagModalOverlay', (o) => o.classList.contains('open')), true);
  await until(page, () => document.querySelectorAll('#diagModalBody > .diag-section').length === 7, null,
    { what: 'the report' });
  const sections = await readReport(page);
  const titles = sections.map((section) => section.title);
  assert.deepEqual([...titles.slice(0, 4), ...titles.slice(5)], ['System', 'Display Session', 'FFmpeg & Encoder',
    'Cameras (0)', 'AI Sidecar (BG Blur)', 'Engine']);
  assert.equal(titles[4], `Audio Inputs (${sections[4].list.length})`);
  const report = Object.fromEntries(sections.map((section) => [section.title, section]));
  const system = report.System.rows;
  assert.deepEqual(system[0], ['Platform', 'linux', '']);
  assert.equal(system[1][0], 'Checked at');
  assert.match(system[1][1], /\d{1,2}:\d{2}:\d{2}/);
  assert.deepEqual(report['Display Session'].rows.slice(0, 2),
    [['Session', 'Graphical (X11)', 'diag-ok'], ['DISPLAY', services.x.display, '']]);
  const ffmpeg = Object.fromEntries(report['FFmpeg & Encoder'].rows.map(([k, v, c]) => [k, [v, c]]));
  assert.deepEqual(ffmpeg.ffmpeg, ['found', 'diag-ok']);
  assert.match(ffmpeg.Version[0], /^\d+\.\d+\S*$/, 'the bare version number');
  assert.equal(ffmpeg.Version[1], '');
  assert.deepEqual(ffmpeg['HW Encoder'], ['libx264', 'diag-warn']);
  assert.deepEqual(ffmpeg.x11grab, ['available', 'diag-ok']);
  assert.deepEqual(report['Cameras (0)'].rows, [[null, 'None detected', 'diag-warn']]);
  const audio = sections[4];
  assert.ok(audio.list.length >= 1 && audio.rows.length === 0, JSON.stringify(audio));
  assert.ok(audio.list.some((name) => name.startsWith('Monitor of ')), JSON.stringify(audio.list));
  assert.deepEqual(report['AI Sidecar (BG Blur)'].rows, [
    ['Executable', '/nonexistent/orvex-sidecar', ''],
    ['Binary', 'NOT FOUND', 'diag-err'],
    ['Args', 'custom (ORVEX_MEDIAPIPE_SIDECAR_ARGS)', 'diag-ok'],
  ]);
  assert.deepEqual(report.Engine.rows.map(([k]) => k), ['CPU', 'Compositor FPS', 'Encode latency']);
  assert.deepEqual(report.Engine.rows[2], ['Encode latency', '0.0ms', 'diag-ok']);

  // Refresh runs the check again into the open overlay; a failure shows in it and is not logged.
  await pages.host.script({ get_runtime_diagnostics: { error: 'probe <b>crashed</b>' } });
  await page.click('#diagRefreshBtn');
  await until(page, () => document.getElementById('diagModalBody').textContent.startsWith('Failed'), null);
  assert.deepEqual(await page.$eval('#diagModalBody', (b) => [b.childElementCount, b.firstElementChild.className,
    b.firstElementChild.textContent, getComputedStyle(b.firstElementChild).fontSize]),
  [1, 'diag-err', 'Failed: probe <b>crashed</b>', '11px']);
  assert.equal(await logHas(page, 'crashed'), false);

  // The close button and the backdrop close it; a click inside the box does not.
  await page.click('.diag-modal-title');
  assert.equal(await page.$eval('#diagModalOverlay', (o) => o.classList.contains('open')), true);
  await page.click('#diagModalClose');
  assert.equal(await page.$eval('#diagModalOverlay', (o) => o.classList.contains('open')), false);
  await page.click('#btnDiag');
  await page.mouse.click(10, 450);
  assert.equal(await page.$eval('#diagModalOverlay', (o) => o.classList.contains('open')), false);
  // A report that answers once the overlay is closed leaves it closed.
  await pages.host.script({ get_runtime_diagnostics: { delay_ms: 300 } });
  const reopened = await page.evaluate(async () => {
    const diagnostics = await import('/modules/actions/diagnostics.js');
    const asked = diagnostics.openDiagnosticsModal();
    diagnostics.closeDiagnosticsModal();
    await asked;
    return document.getElementById('diagModalOverlay').classList.contains('open');
  });
  assert.equal(reopened, false);
});

test('the report for other answers: versions, devices, the side process, the engine figures', async () => {
  const page = await readyPage();
  const real = await page.evaluate(() => window.__ORVEX__.core.invoke('get_runtime_diagnostics', {}));
  const versionRow = (rows) => rows.filter(([k]) => k === 'Version');
  // [what, changes to the real answer, section title, the rows looked at (all when null), those rows]
  const VARIANTS = [
    ['windows session', { platform: 'windows' }, 'Display Session', null,
      [['Session', 'Graphical (native)', 'diag-ok']]],
    ['version with its prefix', { ffmpeg: { ...real.ffmpeg, version: 'ffmpeg version 7.1 Copyright (c) the devs' } },
      'FFmpeg & Encoder', versionRow, [['Version', '7.1', '']]],
    ['version without prefix and blanks', { ffmpeg: { ...real.ffmpeg, version: 'n6.0-custom' } },
      'FFmpeg & Encoder', versionRow, [['Version', 'n6.0-custom', '']]],
    ['no ffmpeg, no version; a hardware encoder', { ffmpeg: { ...real.ffmpeg, found: false, version: null,
      hw_encoder: 'h264_nvenc' } }, 'FFmpeg & Encoder', (rows) => rows.slice(0, 2),
    [['ffmpeg', 'NOT FOUND', 'diag-err'], ['HW Encoder', 'h264_nvenc', 'diag-ok']]],
    ['side process not configured', { ai_sidecar: { configured: false, executable: null, available: false,
      custom_args: false } }, 'AI Sidecar (BG Blur)', null, [['Status', 'not configured', 'diag-warn'],
      ['', 'Set ORVEX_MEDIAPIPE_SIDECAR to enable background blur.', 'diag-hint']]],
    ['side process ready, empty executable', { ai_sidecar: { configured: true, executable: '', available: true,
      custom_args: false } }, 'AI Sidecar (BG Blur)', null, [['Executable', '—', ''], ['Binary', 'found', 'diag-ok']]],
    ['engine 80 %, 24 fps, 28 ms', { cpu_percent: 80, fps: 24, encode_ms: 28 }, 'Engine', null,
      [['CPU', '80.0%', 'diag-warn'], ['Compositor FPS', '24', 'diag-warn'], ['Encode latency', '28.0ms', 'diag-ok']]],
    ['engine 80.1 %, 25 fps, 28.1 ms', { cpu_percent: 80.1, fps: 25, encode_ms: 28.1 }, 'Engine', null,
      [['CPU', '80.1%', 'diag-err'], ['Compositor FPS', '25', 'diag-ok'], ['Encode latency', '28.1ms', 'diag-warn']]],
    ['engine 60 %', { cpu_percent: 60 }, 'Engine', (rows) => rows.slice(0, 1), [['CPU', '60.0%', 'diag-ok']]],
  ];
  const render = (answer) => page.evaluate(async (r) => (await import('/modules/store.js')).update('diagnostics', (s) => {
    s.diagnostics = { open: true, report: r, failure: null, loading: false };
  }), answer);
  for (const [what, change, title, pick, expected] of VARIANTS) {
    await render({ ...real, ...change });
    const section = (await readReport(page)).find((s) => s.title === title);
    assert.deepEqual(pick ? pick(section.rows) : section.rows, expected, what);
  }
  await render({ ...real, ai_sidecar: { configured: false } });
  assert.equal(await page.$eval('.diag-hint', (h) => getComputedStyle(h).fontSize), '10px');
  // Device names are shown as text.
  await render({ ...real, cameras: [{ id: '0', name: '<i>Cam</i> & Co', resolutions: [] }] });
  const cameras = (await readReport(page)).find((s) => s.title.startsWith('Cameras'));
  assert.deepEqual([cameras.title, cameras.list], ['Cameras (1)', ['<i>Cam</i> & Co']]);
  assert.equal(await page.$eval('#diagModalBody', (b) => b.querySelector('i')), null);
});

// ---------------------------------------------------------------------------
// Stream diagnostics files

test('diagnostics files: export, list, view, and the refusals', async () => {
  const page = await readyPage();
  const choices = () => page.$$eval('#diagFileSelect > option', (os) => os.map((o) => [o.textContent, o.value]));
  assert.deepEqual(await choices(), [['No diagnostics files', '']]);
  await clickHidden(page, 'btnViewDiag');
  await until(page, () => document.getElementById('logs').textContent.includes('No diagnostics file selected'), null);
  assert.equal((await logRowWith(page, 'No diagnostics file selected'))?.level, 'error');

  await clickHidden(page, 'btnExportDiag');
  await until(page, () => document.getElementById('streamTestResult').value !== '', null);
  const exported = await page.$eval('#streamTestResult', (i) => i.value);
  const m = /^Diagnostics exported: (.*\/orvex\/diagnostics\/(stream_diag_\d+\.json))$/.exec(exported);
  assert.ok(m, exported);
  assert.ok(m[1].startsWith(pages.host.home), m[1]);
  assert.ok(await logHas(page, exported));
  await until(page, () => document.querySelector('#diagFileSelect > option').value !== '', null);
  assert.deepEqual(await choices(), [[m[2], m[1]]]);

  await clickHidden(page, 'btnViewDiag');
  await until(page, () => document.getElementById('diagViewer').value !== '', null);
  const file = JSON.parse(await page.$eval('#diagViewer', (v) => v.value));
  assert.equal(file.stream.live, false);
  assert.equal(typeof file.generated_at_epoch, 'number');
  assert.ok(await logHas(page, `Loaded diagnostics file: ${m[1]}`));

  // A path outside the diagnostics folder is refused by the native side.
  await page.evaluate(() => {
    const select = document.getElementById('diagFileSelect');
    select.append(new Option('hostname', '/etc/hostname'));
    select.value = '/etc/hostname';
  });
  await clickHidden(page, 'btnViewDiag');
  await until(page, () => document.getElementById('logs').textContent.includes('outside the allowed directory'), null);
  assert.match(await statusText(page), /Error/);

  // Paths with either separator show their file name.
  await pages.host.script({ list_stream_diagnostics_files: { result: [
    'C:\\Users\\ana\\AppData\\Roaming\\orvex\\diagnostics\\stream_diag_1700000000.json',
    '/home/ana/orvex/diagnostics/stream_diag_1699999999.json', 'stream_diag_1.json'] } });
  await clickHidden(page, 'btnLoadDiags');
  await until(page, () => document.querySelectorAll('#diagFileSelect > option').length === 3, null);
  assert.deepEqual((await choices()).map(([text]) => text),
    ['stream_diag_1700000000.json', 'stream_diag_1699999999.json', 'stream_diag_1.json']);
});
