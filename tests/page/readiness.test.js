// The readiness checklist, the workflow hint, the guardrail banner and the
// incident timeline, as the user sees them in the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { hostCallsWhen, logHas, logRows, until, usePages, waitForReady, waitForStatus } from './harness.js';

// Ready, with the show builder (which opens by itself on a stage without content) put away.
async function ready(page) {
  await waitForReady(page);
  await page.evaluate(async () => (await import('/modules/actions/show-builder.js')).toggleShowBuilder(false));
}

const pages = usePages();

const src = (kind, extra = {}) => ({
  id: `${kind}-${Math.random().toString(36).slice(2, 8)}`, name: kind, kind, visible: true, preview_enabled: true,
  on_air_enabled: true, locked: false, config: {}, ai_filters: { background_mode: '', noise_suppression: false, auto_framing: false },
  transform: { x: 0, y: 0, width: 1, height: 1, rotation: 0, opacity: 1 }, ...extra,
});
const image = (extra) => src('image', { config: { path: '/tmp/logo.png' }, ...extra });
const readyRecord = (n) => ({ ready: true, targets_detected: n, summary: 'ok', blockers: [] });

// [what, page facts, snapshot, expected: item states by label, details by label, summary, Go Live class]
const OK_DEST = { url: 'rtmp://127.0.0.1/live', key: 'abcdef123' };
const SCENARIOS = [
  ['no scene at all', { scenes: [] }, null,
    { 'Show Stage': 'err', 'Visible Program Layer': 'err' }, {}, 'Needs Setup', 'btn-live--blocked'],
  ['only an audio input is visible', { sources: [src('audio_input')] }, null,
    { 'Visible Program Layer': 'err', 'Audio Path': 'ok' },
    { 'Visible Program Layer': 'Add at least one visible visual source to the stage.', 'Audio Path': 'A live audio source is active.' },
    'Needs Setup', 'btn-live--blocked'],
  ['an audio input off air still counts, a hidden one does not', { sources: [image(), src('audio_input', { on_air_enabled: false })] }, null,
    { 'Audio Path': 'ok' }, {}, null, null],
  ['a hidden audio input is no audio path', { sources: [image(), src('audio_input', { visible: false })] }, null,
    { 'Audio Path': 'warn' }, { 'Audio Path': 'No audio input detected yet.' }, null, null],
  ['a text source is stored but not drawn', { sources: [src('text', { config: { text: 'Hello' } })] }, null,
    { 'Visible Program Layer': 'err' }, {}, 'Needs Setup', 'btn-live--blocked'],
  ['an image without a file is not drawn', { sources: [src('image')] }, null, { 'Visible Program Layer': 'err' }, {}, null, null],
  ['a source without an on-air flag counts; a hidden one never does',
    { sources: [image({ on_air_enabled: undefined }), image({ visible: false })] }, null,
    { 'Visible Program Layer': 'ok' }, { 'Visible Program Layer': '1 visual layer(s) are ready for program.' }, null, null],
  ['a destination typed but not saved', { sources: [image()], typedOnly: true }, null,
    { Destination: 'err' }, { Destination: 'Press Save Destination to keep the RTMP URL and stream key.' }, 'Needs Setup',
    'btn-live--blocked'],
  ['destination fields of blanks', { sources: [image()], dest: { url: '   ', key: '  ' } }, null,
    { Destination: 'err' }, { Destination: 'Add your RTMP URL and stream key.' }, 'Needs Setup', 'btn-live--blocked'],
  ['an on-air screen before the readiness check', { sources: [src('screen')] }, null,
    { 'Capture Runtime': 'err' }, { 'Capture Runtime': 'Capture readiness has not been checked yet.' }, null, null],
  ['screen and window both ready', { sources: [src('screen'), src('game')], capture: { screen: readyRecord(2), window: readyRecord(5) } }, null,
    { 'Capture Runtime': 'ok' }, { 'Capture Runtime': '2 screen target(s) available. 5 window target(s) available.' }, null, null],
  ['a blurred camera without the side process', { sources: [src('camera', { ai_filters: { background_mode: 'blur' } })] }, null,
    { 'AI Sidecar': 'warn' }, { 'AI Sidecar': 'BG blur is active but the sidecar binary is missing. Set ORVEX_MEDIAPIPE_SIDECAR.' }, null, null],
  ['a camera with background off adds no item', { sources: [src('camera', { ai_filters: { background_mode: 'off' } })] }, null,
    { 'AI Sidecar': undefined }, {}, null, null],
  ['everything met but preview off', { sources: [image()], inputs: 1 }, null,
    { Rehearsal: 'warn', 'Audio Path': 'ok' }, {}, 'Ready To Rehearse', ''],
  ['preview on, only the audio path a caution', { sources: [image()], preview: true }, null,
    { 'Audio Path': 'warn', Rehearsal: 'ok' }, {}, 'Ready With Warnings', ''],
  ['nothing left', { sources: [image()], preview: true, inputs: 1 }, null, {}, {}, 'Ready To Go Live', 'btn-live--ready'],
  ['live and healthy, whatever the items say', { scenes: [] }, { live: true, health: 'healthy' },
    { 'Show Stage': 'err' }, {}, 'Live · healthy', 'btn-live--on-air'],
];

test('the readiness checklist, scenario by scenario, as the page draws it', async () => {
  const { page } = await pages.open();
  await ready(page);
  for (const [what, facts, snapshot, states, details, summary, goLiveClass] of SCENARIOS) {
    const drawn = await page.evaluate(async ({ facts, snapshot, dest }) => {
      // The facts go into the store; the stream status drawn is the one given.
      (await import('/modules/store.js')).update(['readiness', 'stream'], (state) => {
        state.scenes = facts.scenes ?? [{ id: 'sc', name: 'Main', sources: facts.sources || [] }];
        state.activeSceneId = state.scenes[0]?.id ?? null;
        state.previewOn = Boolean(facts.preview);
        state.audioInputs = Array.from({ length: facts.inputs || 0 }, (_, i) => ({ id: `in${i}`, name: `in${i}` }));
        state.captureReadiness = facts.capture || { screen: null, window: null };
        state.aiSidecar = { configured: false, available: false };
        state.destination = { ...state.destination, url: (facts.dest || dest).url, key: (facts.dest || dest).key };
        state.savedDestination = facts.typedOnly ? null : { url: state.destination.url, key: state.destination.key };
        state.streamStatus = snapshot || { live: false, health: 'offline' };
        state.streamLive = Boolean(state.streamStatus.live);
      });
      const rows = [...document.querySelectorAll('#leftReadinessChecklist .left-readiness-item')].map((r) => ({
        label: r.textContent, state: ['ok', 'warn', 'err'].find((c) => r.classList.contains(c)), detail: r.title,
      }));
      const button = document.getElementById('btnGoLive');
      return {
        rows,
        summary: document.getElementById('readinessSummary').textContent,
        goLive: ['btn-live--ready', 'btn-live--blocked', 'btn-live--on-air'].filter((c) => button.classList.contains(c)).join(' '),
        visible: getComputedStyle(document.getElementById('leftReadinessChecklist')).display !== 'none',
      };
    }, { facts, snapshot, dest: OK_DEST });
    const byLabel = Object.fromEntries(drawn.rows.map((r) => [r.label, r]));
    assert.ok(drawn.visible, what);
    assert.deepEqual(drawn.rows.slice(0, 6).map((r) => r.label),
      ['Show Stage', 'Visible Program Layer', 'Audio Path', 'Destination', 'Rehearsal', 'Capture Runtime'], what);
    for (const [label, expected] of Object.entries(states)) assert.equal(byLabel[label]?.state, expected, `${what}: ${label}`);
    for (const [label, expected] of Object.entries(details)) assert.equal(byLabel[label]?.detail, expected, `${what}: ${label}`);
    if (summary !== null) assert.equal(drawn.summary, summary, what);
    if (goLiveClass !== null) assert.equal(drawn.goLive, goLiveClass, what);
  }
});

test('the incident timeline keeps the 40 newest, splits at the first arrow and clears', async () => {
  const { page } = await pages.open();
  await ready(page);
  const drawn = await page.evaluate(async () => {
    const { addIncident, clearIncidentTimeline } = await import('/modules/actions/incidents.js');
    const { snapshot } = await import('/modules/store.js');
    const rows = () => [...document.querySelectorAll('#incidentList .incident-item')];
    const before = rows().map((r) => r.textContent);
    for (let i = 1; i <= 41; i += 1) addIncident(i % 2 ? 'warn' : 'critical', `Incident ${i} → act ${i}`);
    addIncident('critical', 'Two arrows → first → second');
    addIncident('weird', 'No arrow <b>here</b>');
    const list = rows();
    const out = {
      before,
      count: snapshot().incidentTimeline.length,
      oldest: snapshot().incidentTimeline.at(-1).message,
      newest: { cls: list[0].className, text: list[0].textContent, action: list[0].querySelector('.incident-action'), bold: list[0].querySelector('b') },
      split: { action: list[1].querySelector('.incident-action').textContent, cls: list[1].className },
      time: Boolean(list[1].querySelector('.incident-time').textContent),
    };
    await clearIncidentTimeline();
    out.after = rows().map((r) => r.textContent);
    return out;
  });
  assert.deepEqual(drawn.before, ['No incidents yet.']);
  assert.equal(drawn.count, 40);
  assert.equal(drawn.oldest, 'Incident 4 → act 4');  // 43 recorded: the three oldest are gone
  assert.equal(drawn.newest.cls, 'incident-item warn');
  assert.ok(drawn.newest.text.endsWith('No arrow <b>here</b>'));
  assert.equal(drawn.newest.action, null);
  assert.equal(drawn.newest.bold, null);
  assert.equal(drawn.split.action, '→ first → second');
  assert.equal(drawn.split.cls, 'incident-item critical');
  assert.ok(drawn.time);
  assert.deepEqual(drawn.after, ['No incidents yet.']);
  assert.ok(await logHas(page, 'Incident timeline cleared'));
});

const LIVE = { live: true, health: 'healthy', bitrate_kbps: 5000, frames_sent: 100, dropped_frames: 0, reconnect_count: 0,
  last_reconnect_secs_ago: null, degraded_silent_audio: false, degraded_software_codec: false, duration_secs: 3, rtmp_url: 'rtmp://x/live' };

const incidents = (page) => page.evaluate(async () => (await import('/modules/store.js')).snapshot().incidentTimeline.map((i) => i.message));
const banner = (page) => page.$eval('#guardrailBanner', (b) => ({
  text: b.textContent, shown: getComputedStyle(b).display !== 'none' && b.getBoundingClientRect().height > 0,
}));
// Waits for the page's own one-second poll to have drawn `n` more polls.
async function polls(page, n) {
  const start = (await pages.host.calls()).filter((c) => c.name === 'get_stream_status').length;
  const end = Date.now() + 15000;
  while (Date.now() < end) {
    if ((await pages.host.calls()).filter((c) => c.name === 'get_stream_status').length >= start + n) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.waitForTimeout(200);
}

test('the poll raises the missing-source incident once per stretch and shows it until content is back', async () => {
  const { page } = await pages.open();
  await ready(page);
  // An empty scene on the real native side; the stream status is what a live stream answers.
  await page.evaluate(async () => {
    (await import('/modules/store.js')).update('scenes', (state) => {
      state.scenes = [{ id: 'live-scene', name: 'Main', sources: [] }];
      state.activeSceneId = 'live-scene';
    });
  });
  await pages.host.script({ get_stream_status: { result: LIVE } });
  await polls(page, 3);
  const missing = 'No on-air source in active scene → enable a source or switch scenes to send content to viewers.';
  assert.deepEqual(await incidents(page), [missing]);
  assert.deepEqual(await banner(page), { text: missing, shown: true });
  assert.equal(await page.$eval('#btnGoLive', (b) => b.classList.contains('btn-live--on-air')), true);

  // A text source is no content; an image with a file is.
  await page.evaluate(async (sources) => {
    (await import('/modules/store.js')).update('sources', (state) => { state.scenes[0].sources = sources; });
  }, [src('text')]);
  await polls(page, 2);
  assert.equal((await incidents(page)).length, 1);
  await page.evaluate(async (sources) => {
    (await import('/modules/store.js')).update('sources', (state) => { state.scenes[0].sources = sources; });
  }, [image()]);
  await polls(page, 2);
  assert.deepEqual(await banner(page), { text: '', shown: false });
  await page.evaluate(async () => {
    (await import('/modules/store.js')).update('sources', (state) => { state.scenes[0].sources[0].on_air_enabled = false; });
  });
  await polls(page, 2);
  assert.deepEqual(await incidents(page), [missing, missing]);

  // The stream ends without End Stream: the user is told, and the banner stays until they act.
  await page.evaluate(async () => {
    (await import('/modules/store.js')).update('sources', (state) => { state.scenes[0].sources[0].on_air_enabled = true; });
  });
  await pages.host.script({});
  await polls(page, 3);
  const [ended] = await incidents(page);
  assert.match(ended, /^Stream ended without End Stream/);
  assert.deepEqual(await banner(page), { text: ended, shown: true });
  assert.equal(await page.$eval('#btnGoLive', (b) => b.classList.contains('btn-live--on-air')), false);
  await page.click('#btnStopLive');
  await until(page, () => document.getElementById('guardrailBanner').textContent === '', null, { what: 'the banner to clear' });
  await until(page, () => document.getElementById('logs').textContent.includes('Stream stopped'), null, { what: 'the stop' });

  // Ended by End Stream: no incident. (After an end, a live answer counts
  // only once a start is heard, as the native side tells each one.)
  await pages.host.script({ get_stream_status: { result: LIVE } });
  await pages.host.emit('stream:started', LIVE.rtmp_url);
  await until(page, async () => (await import('/modules/store.js')).snapshot().streamLive, null, { what: 'the new stream live' });
  const count = (await incidents(page)).length;
  await page.click('#btnStopLive');
  await pages.host.script({});
  await polls(page, 3);
  assert.equal((await incidents(page)).length, count);
  assert.deepEqual(await banner(page), { text: '', shown: false });
});

test('a degraded or recovering live stream: incident once, banner, workflow in recover', async () => {
  const { page } = await pages.open();
  await ready(page);
  await page.evaluate(async (sources) => {
    (await import('/modules/store.js')).update('scenes', (state) => {
      state.scenes = [{ id: 'live-scene', name: 'Main', sources }];
      state.activeSceneId = 'live-scene';
    });
  }, [image()]);
  await pages.host.script({ get_stream_status: { result: LIVE } });
  await polls(page, 2);
  assert.equal(await page.textContent('#workflowHint'),
    'You are on air. Keep the stage stable and watch health before making changes.');
  await pages.host.script({ get_stream_status: { result: { ...LIVE, health: 'degraded', dropped_frames: 12 } } });
  await polls(page, 3);
  // No fallback runs and the pictures keep the rate: the delivery is short, not the encoder.
  assert.deepEqual(await incidents(page), ['Health degraded (12 frames dropped) → check the network and RTMP destination.']);
  assert.deepEqual(await banner(page), {
    text: 'Stream is DEGRADED: the ingest takes fewer pictures than are sent. Check the network and the RTMP destination.',
    shown: true,
  });
  assert.ok(await page.$eval('#guardrailBanner', (b) => b.classList.contains('degraded')));
  const steps = await page.$$eval('#workflowHint .recover-steps li', (li) => li.map((l) => l.textContent));
  assert.deepEqual(steps,
    ['12 frames dropped of late while the pictures keep the output rate — check the network and the RTMP destination.']);
  await until(page, () => document.getElementById('logs').textContent.includes('Auto diagnostics exported (health-degraded)'),
    null, { what: 'the automatic export' });

  // A delivery that catches up without a reconnect is not told as one.
  await pages.host.script({ get_stream_status: { result: { ...LIVE, health: 'recovering', reconnect_count: 0 } } });
  await polls(page, 2);
  assert.deepEqual(await banner(page), { text: 'Stream is RECOVERING: the ingest is catching up after a shortfall.', shown: true });
  await pages.host.script({ get_stream_status: { result: { ...LIVE, health: 'recovering', reconnect_count: 1 } } });
  await polls(page, 2);
  assert.deepEqual(await banner(page), { text: 'Stream is RECOVERING: reconnect detected recently ago.', shown: true });
  // Recovering ranks below degraded: no worsening; the reconnect itself is recorded once.
  assert.deepEqual((await incidents(page)).slice(0, 1), ['Reconnect #1 → verify stream key and network stability.']);
  const exports = (await pages.host.calls()).filter((c) => c.name === 'export_stream_diagnostics').length;
  assert.equal(exports, 1, 'a second export within 60 s is skipped');
});

test('the workflow hint follows the phase, and a failing status fetch counts as offline', async () => {
  const { page } = await pages.open();
  await ready(page);
  const phase = (previewOn) => page.evaluate(async (on) => {
    (await import('/modules/store.js')).update('experience', (state) => { state.previewOn = on; });
    return [document.getElementById('workflowHint').textContent,
      document.querySelector('#workflowSteps .workflow-step.active').dataset.step];
  }, previewOn);
  assert.deepEqual(await phase(true), ['Use preview and dry run to confirm framing, audio, and destination settings.', 'rehearse']);
  assert.deepEqual(await phase(false), ['Start with a usable scene, then add only the inputs you need for this show.', 'build']);
  await pages.host.script({ get_stream_status: { error: 'engine busy' } });
  const safe = await page.evaluate(async () => (await import('/modules/actions/stream.js')).fetchStreamStatusSafe());
  assert.deepEqual(safe, { live: false, health: 'offline' });
});

// ---------------------------------------------------------------------------
// The ingest gone, the composition behind, and the one end of a stream

const INGEST_BANNER =
  'Stream is RECONNECTING: the ingest cannot be reached. Nothing reaches viewers until it answers; ORVEX is connecting again.';
const INGEST_INCIDENT = 'Ingest cannot be reached: reconnecting → check the network and the RTMP destination.';
const INGEST_STEPS = [
  'The ingest cannot be reached — ORVEX is connecting again; the stream goes on by itself once it answers.',
  'Check the network and the RTMP destination (URL and stream key); lowering the quality does not help here.',
];
const OFFLINE = { ...LIVE, live: false, health: 'offline', bitrate_kbps: 0, duration_secs: 0 };
// The engine's figures held steady, so that no CPU or encode step of the hint depends on the machine.
const PERF = { cpu_percent: 10, ram_mb: 200, fps: 15, encode_ms: 2, gpu_percent: null };

// An image scene on air, so that no missing-source incident comes between.
async function showScene(page) {
  await page.evaluate(async (sources) => {
    (await import('/modules/store.js')).update('scenes', (state) => {
      state.scenes = [{ id: 'live-scene', name: 'Main', sources }];
      state.activeSceneId = 'live-scene';
    });
  }, [image()]);
}

// Every poll from now on answers `status` (its frames sent a mark of its
// own); resolves once a poll so answered has drawn.
let mark = 5000;
async function pollWith(page, status) {
  mark += 1;
  await pages.host.script({ get_perf_metrics: { result: PERF }, get_stream_status: { result: { ...status, frames_sent: mark } } });
  await until(page, (m) => document.getElementById('miniStats').textContent.includes(`Sent ${m} |`), mark,
    { what: `a poll answered with ${JSON.stringify(status)}` });
}

// Every poll from now on answers `status`, as the native side answers a poll
// with its last answer while a long operation holds the engine; resolves once
// two polls have been so answered.
async function staleAnswers(status) {
  await pages.host.script({ get_perf_metrics: { result: PERF }, get_stream_status: { result: status } });
  const asked = (await pages.host.calls()).length;
  await hostCallsWhen(pages.host, asked, (calls) => calls.filter((c) => c.name === 'get_stream_status').length >= 2);
}

const lookOf = (page) => page.evaluate(async () => {
  const banner = document.getElementById('guardrailBanner');
  return {
    banner: [banner.textContent, getComputedStyle(banner).display !== 'none', banner.classList.contains('degraded')],
    steps: [...document.querySelectorAll('#workflowHint .recover-steps li')].map((l) => l.textContent),
    phase: document.querySelector('#workflowSteps .workflow-step.active').dataset.step,
    incidents: (await import('/modules/store.js')).snapshot().incidentTimeline.map((i) => i.message),
  };
});

test('the ingest gone and the composition behind: the banner, the hint and the incidents name what is true', async () => {
  const { page } = await pages.open();
  await ready(page);
  await showScene(page);
  await pollWith(page, LIVE);
  const lost = { ...LIVE, health: 'degraded', dropped_frames: 45, ingest: 'reconnecting', fps: 0 };
  await pollWith(page, lost);
  await pollWith(page, { ...lost, dropped_frames: 75 });
  let look = await lookOf(page);
  assert.deepEqual(look, { banner: [INGEST_BANNER, true, true], steps: INGEST_STEPS, phase: 'recover', incidents: [INGEST_INCIDENT] });
  const words = JSON.stringify(look);
  for (const untrue of ['fallback mode', 'step down', 'encoder under pressure', 'Health degraded']) {
    assert.equal(words.includes(untrue), false, untrue);
  }

  // The ingest answers again: a reconnect, told as one.
  await pollWith(page, { ...LIVE, health: 'recovering', dropped_frames: 75, reconnect_count: 1, last_reconnect_secs_ago: 2,
    ingest: 'connected' });
  look = await lookOf(page);
  assert.deepEqual(look.banner, ['Stream is RECOVERING: reconnect detected 2s ago.', true, false]);
  assert.deepEqual(look.incidents, ['Reconnect #1 → verify stream key and network stability.', INGEST_INCIDENT]);

  // The ingest connected and the machine behind (12 pictures a second of
  // the stored 60): the encoder's words, where they are true, with the frames dropped
  // since the return only (the outage's 75 are not the encoder's).
  const behind = { ...LIVE, health: 'degraded', dropped_frames: 105, reconnect_count: 1, ingest: 'connected', fps: 12 };
  await pollWith(page, behind);
  look = await lookOf(page);
  assert.deepEqual(look.banner,
    ['Stream is DEGRADED: pictures go out below the output rate. ORVEX is prioritizing continuity over quality.', true, true]);
  assert.deepEqual(look.steps, ['30 frames dropped — step down one Output Quality preset to reduce encoder load.']);
  assert.equal(look.incidents[0], 'Health degraded (30 frames dropped) → lower Output Quality one step.');
  assert.equal(JSON.stringify(look).includes('fallback'), false);

  // Back at the rate; then a fallback runs: the fallback mode, now that it is true.
  await pollWith(page, { ...behind, health: 'healthy', fps: 60 });
  await pollWith(page, { ...behind, health: 'degraded', fps: 60, degraded_software_codec: true });
  look = await lookOf(page);
  assert.deepEqual(look.banner,
    ['Stream is DEGRADED: fallback mode active. ORVEX is prioritizing continuity over quality.', true, true]);
  assert.deepEqual(look.steps, [
    '30 frames dropped of late while the pictures keep the output rate — check the network and the RTMP destination.',
    'Fallback mode active (silent audio or software codec) — lower bitrate and close background apps.']);
  assert.equal(look.incidents[0], 'Health degraded (fallback codec/audio active) → lower Output Quality one step.');
});

test('a delivery that stalls while the composition keeps its rate is not told as the encoder falling behind', async () => {
  const { page } = await pages.open();
  await ready(page);
  await showScene(page);
  await pollWith(page, LIVE);
  // The ingest still connected but taking 4 pictures a second of the 60 the
  // composition makes (the moment before a lost connection is noticed).
  await pollWith(page, { ...LIVE, health: 'degraded', ingest: 'connected', fps: 4, composed_fps: 60 });
  const look = await lookOf(page);
  assert.deepEqual(look.banner,
    ['Stream is DEGRADED: the ingest takes fewer pictures than are sent. Check the network and the RTMP destination.', true, true]);
  assert.equal(look.incidents[0],
    'Health degraded (the ingest takes fewer pictures than are sent) → check the network and RTMP destination.');
  const words = JSON.stringify(look);
  for (const untrue of ['fallback mode', 'step down', 'encoder', 'Output Quality']) assert.equal(words.includes(untrue), false, untrue);
});

const ENDED = 'Stream ended without End Stream: ';
// [what, the status while live, which sees the end first, the payload of "stream:stopped", the one incident or null]
const END_CASES = [
  ['the event first: the composition ended', LIVE, 'event',
    { cause: 'composition_ended', message: 'The composition ended: its ffmpeg was killed by signal 9.' },
    `${ENDED}The composition ended: its ffmpeg was killed by signal 9. → the log holds why the composition stopped; Go Live again.`],
  ['the poll first while the ingest was gone; the event then brings its cause', { ...LIVE, ingest: 'reconnecting' }, 'poll',
    { cause: 'ingest_unreachable', message: 'The ingest could not be reached again within 30 s' },
    `${ENDED}The ingest could not be reached again within 30 s. → check the destination and network, then Go Live again.`],
  ['a cause that opens with the end itself says it once', LIVE, 'event',
    { cause: 'ingest_closed', message: 'The stream ended: the ingest closed the publish.' },
    `${ENDED}the ingest closed the publish. → check the destination and network, then Go Live again.`],
  ['the event of a native side that gives no cause', LIVE, 'event', null,
    `${ENDED}nothing is sent to viewers any more → check the destination and network, then Go Live again.`],
  ['the poll first, the ingest connected', { ...LIVE, ingest: 'connected' }, 'poll',
    { cause: 'ingest_closed', message: 'The ingest closed the publish.' },
    `${ENDED}The ingest closed the publish. → check the destination and network, then Go Live again.`],
  ['End Stream, told by the event alone', LIVE, 'event', { cause: 'end_stream', message: 'End Stream.' }, null],
];

test('the end of a stream is one incident, whichever of the poll and the event sees it first, also with a live answer older than the end', async () => {
  const { page } = await pages.open();
  await ready(page);
  await showScene(page);
  const endsOf = async () => (await lookOf(page)).incidents.filter((m) => m.startsWith('Stream ended'));
  const byItself = async () => (await logRows(page)).filter((r) => r.text.endsWith('Stream ended by itself')).length;
  for (const [what, live, first, payload, incident] of END_CASES) {
    const ends = (await endsOf()).length;
    const told = await byItself();
    await pages.host.emit('stream:started', LIVE.rtmp_url);
    await pollWith(page, live);
    // The event taken: the status line reads "Ready" again (the poll drew
    // "Live" just before), or, after the poll saw the end, the preview starts again.
    const event = async () => {
      await pages.host.emit('stream:stopped', payload);
      if (first === 'event') await waitForStatus(page, 'Ready', 5000);
      else {
        await until(page, (n) => [...document.querySelectorAll('#logs > .log')]
          .filter((r) => r.textContent.endsWith('Stream ended by itself')).length > n, told, { what: `${what}: the event taken` });
      }
    };
    if (first === 'event') await event();
    else await pollWith(page, OFFLINE);
    await staleAnswers({ ...live, frames_sent: 1 });
    if (first === 'event') await pollWith(page, OFFLINE);
    else await event();
    const look = await lookOf(page);
    const after = await endsOf();
    assert.equal(after.length, ends + (incident === null ? 0 : 1), `${what}: ${JSON.stringify(after)}`);
    if (incident !== null) {
      assert.equal(after[0], incident, what);
      assert.deepEqual(look.banner, [incident, true, true], what);
      assert.equal(await byItself(), told + 1, `${what}: the preview started again once`);
    } else {
      assert.deepEqual(look.banner, ['', false, false], what);
    }
    assert.equal(await page.evaluate(async () => (await import('/modules/store.js')).snapshot().streamLive), false, what);
    assert.equal(await page.textContent('#statusText'), 'Ready', what);
  }
});

test('one status, one word: the status line, the summary, Engine Stats and the Go Live question read it alike', async () => {
  const { page } = await pages.open();
  await ready(page);
  await showScene(page);
  const words = () => page.evaluate(() => ({
    line: document.getElementById('statusText').textContent,
    summary: document.getElementById('readinessSummary').textContent,
    stats: [...document.querySelectorAll('#metrics .metric')].find((m) => m.firstChild.textContent === 'Health')
      .querySelector('.v').textContent,
  }));
  // [the status polled, the one word for it]
  const CASES = [
    [{ ...LIVE, ingest: 'connected' }, 'healthy'],
    // The ingest gone: the delivery figures say nothing of the stream's health but that.
    [{ ...LIVE, ingest: 'reconnecting', fps: 0 }, 'reconnecting'],
    [{ ...LIVE, health: 'degraded', dropped_frames: 45, ingest: 'reconnecting', fps: 0 }, 'reconnecting'],
    [{ ...LIVE, health: 'recovering', reconnect_count: 1, last_reconnect_secs_ago: 2, ingest: 'connected' }, 'recovering'],
  ];
  for (const [status, word] of CASES) {
    await pollWith(page, status);
    assert.deepEqual(await words(), { line: `Live (${word})`, summary: `Live · ${word}`, stats: word.toUpperCase() }, word);
  }
  // Go Live's question reads the status it draws: the ingest gone, never "degraded".
  await pollWith(page, CASES[2][0]);
  await page.evaluate(async (dest) => {
    (await import('/modules/store.js')).update('destination', (s) => {
      s.destination = { ...s.destination, url: dest.url, urlVisible: dest.url, key: dest.key, keyVisible: dest.key };
      s.savedDestination = { ...dest };
    });
    window.__questions = [];
    window.confirm = (message) => {
      window.__questions.push([String(message), document.getElementById('statusText').textContent]);
      return Promise.resolve(false);
    };
  }, OK_DEST);
  const since = (await pages.host.calls()).length;
  await page.click('#btnGoLive');
  await until(page, () => window.__questions.length === 1, null, { what: 'the question' });
  const [[question, line]] = await page.evaluate(() => window.__questions);
  assert.equal(line, 'Live (reconnecting)');
  assert.ok(question.includes('The ingest cannot be reached'), question);
  assert.equal(/degraded|fallback/.test(question), false, question);
  assert.deepEqual((await pages.host.calls()).slice(since).filter((c) => c.name === 'start_stream'), [], 'declined: nothing sent');
});
