// Stream actions: the Go Live gate and start (a move to another target while
// live included), End Stream, the target checks, the stream as the page
// knows it (which poll answers are news, its start and its one end), and
// what each polled status means for health: incidents, the automatic
// diagnostics export and the ended-by-itself watch. Going live is confirmed
// only by frames sent. An end without End Stream, seen by a poll or told by
// "stream:stopped" (whichever comes first), makes one incident and the
// banner until the user's next press or key; the preview, which the native
// side starts again by itself, is started from here only when its pictures
// do not come back. End Stream with nothing live ends nothing: its event
// says so (null).
import { invoke, invokeOutlasting, STATS_TIMEOUT_MS } from '../bridge.js';
import { log, errorText, showError, setStatus } from '../ui-kit.js';
import { read, update, writeUnshown } from '../store.js';
import { evaluateReadiness, activeSceneById } from '../selectors.js';
import { confirmsOutboundFrames, addressShownMasked } from '../tables/stream.js';
import { num } from '../tables/math.js';
import {
  MISSING_SOURCE_INCIDENT, INGEST_LOST_INCIDENT, INGEST_LOST_CAUTION, END_BY_USER, END_WHILE_INGEST_LOST,
  healthOf, healthWord, isLive, ingestLost, healthRank, sceneShowsProgram, endCauseOf, streamEndedIncident,
  fallbackActive, machineBehind,
} from '../tables/readiness.js';
import { addIncident, reviseIncident } from './incidents.js';
import {
  keyless, withoutStreamKey, currentTarget, setKeyHidden, takeDestination, keepTargetOnAir,
} from './settings.js';
import { loadDiagnosticsFiles } from './diagnostics.js';
import { restartPreview } from './canvas.js';

const CONFIRM_CHECKS = 10;
const CONFIRM_WAIT_MS = 1000;
// How long each command is waited for before the page says it is still
// waiting (it waits on, and takes the answer when it comes). The dry run
// streams 10 s, gives this machine 15 s to make them and the ingest 5 s to
// take them; a start is answered once the ingest has accepted the publish,
// or with why not, 12 s after its composition started (itself seconds on a
// busy machine); an end waits up to 15 s for a recording to close. Each
// limit leaves room beyond the native side's own for a busy machine.
const DRY_RUN_TIMEOUT_MS = 45000;
const GO_LIVE_TIMEOUT_MS = 40000;
const STOP_TIMEOUT_MS = 25000;
const AUTO_DIAG_SPACING_MS = 60000;
// start_stream's answer when the address asked for is the one already live.
const ALREADY_LIVE = 'Already live to this address';
// The span over which dropped frames count as recent.
export const RECENT_DROPS_MS = 10000;
// A preview whose pictures have not come back this long after an end is
// started again: beyond the native side's own 12 s for a composition's first
// picture (a busy machine takes seconds to start one), so that the page does
// not replace a preview that is still on its way.
export const PREVIEW_RETURN_MS = 15000;

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

export async function fetchStreamStatusSafe() {
  try {
    const status = await invoke('get_stream_status', {}, STATS_TIMEOUT_MS);
    return status && typeof status === 'object' ? status : { live: false, health: 'offline' };
  } catch (err) {
    return { live: false, health: 'offline' };
  }
}

// ---------------------------------------------------------------------------
// Going live and ending the stream

// Each of these takes the destination fields' texts as they stand (see takeDestination).
export async function goLive(fields) {
  takeDestination(fields);
  const status = await fetchStreamStatusSafe();
  // The status line shows the status the gate and its question read.
  if (isLive(status)) setStatus(`Live (${healthWord(status)})`, true);
  const readiness = evaluateReadiness(read(), status);
  if (readiness.blockingItems.length) {
    update('readiness');
    log('Go Live blocked until setup issues are fixed.', 'error');
    const lines = readiness.blockingItems.map((item) => `- ${item.label}: ${item.detail}`);
    window.alert(['Fix these before going live:', '', ...lines].join('\n'));
    return;
  }
  const cautions = readiness.warningItems.map((item) => `${item.label}: ${item.detail}`);
  if (ingestLost(status)) cautions.push(INGEST_LOST_CAUTION);
  else if (readiness.health === 'degraded') cautions.push(degradedCaution(read(), status));
  else if (readiness.health === 'recovering') cautions.push('Stream health is recovering from a recent reconnect.');
  // The window's dialog answers through a promise, the browser's at once: both are awaited.
  if (cautions.length && !(await window.confirm(['Go Live with these cautions?', '', ...cautions].join('\n')))) return;

  const target = { ...currentTarget(), platform: read().selectedPlatformId || null };
  if (!target.url || !target.stream_key) throw new Error('RTMP URL and Stream Key are required');
  // The key leaves the screen before the picture goes out.
  setKeyHidden(true);
  writeUnshown((s) => {
    s.streamWatch.stopRequested = false;
    s.streamWatch.endedUnexpectedly = false;
  });
  let answer;
  try {
    answer = await keyless(() => invokeOutlasting('start_stream', { target }, GO_LIVE_TIMEOUT_MS, () => stillWaiting('Go Live', true)));
  } catch (err) {
    if (isLive(status) && await streamGoesOn()) {
      moveRefused(target.url, status, err);
      return;
    }
    throw err;
  }
  // The address already on air: nothing was started or moved.
  if (answer === ALREADY_LIVE) {
    update('destination', (s) => { s.addressRefused = null; });
    log(`${ALREADY_LIVE}: the stream goes on.`, 'ok');
    return;
  }
  takeStreamStarted();
  readOutputRate();
  update('destination', (s) => { s.addressRefused = null; });
  log(withoutStreamKey(`Stream started: ${addressShownMasked(target.url, read().shownAddress)}`), 'ok');
  await keepTargetOnAir(target);

  for (let check = 0; check < CONFIRM_CHECKS; check += 1) {
    await sleep(CONFIRM_WAIT_MS);
    if (confirmsOutboundFrames(await fetchStreamStatusSafe())) {
      log('Go Live confirmed: outbound frames detected.', 'ok');
      return;
    }
  }
  log('Go Live did not confirm outbound frames. Check stream key/URL and source permissions.', 'error');
  throw new Error('Go Live not confirmed: no outbound frames detected within 10s');
}

// The output rate the stream runs at, from the settings it was started
// with: read at each start and when the page first sees a stream live.
// Until it is known nothing says the machine is behind.
async function readOutputRate() {
  try {
    const settings = await invoke('get_settings');
    const fps = num(settings && settings.output && settings.output.fps);
    writeUnshown((s) => { s.outputRate = fps > 0 ? fps : null; });
  } catch (err) {
    // Left as it was: the next start reads it again.
  }
}

// Go Live's caution for a degraded stream: the fallback mode only while a
// fallback runs; else what the stream is short of now.
function degradedCaution(s, status) {
  if (fallbackActive(status)) return 'Stream health is degraded. ORVEX is already in fallback mode.';
  if (machineBehind(status, s.outputRate)) {
    return `Stream health is degraded: pictures go out at ${num(status.fps)} a second, below the output rate of ${s.outputRate}.`;
  }
  return 'Stream health is degraded: the ingest takes fewer pictures than are sent.';
}

// Past a start's or an end's first limit: the page says that it still waits,
// and shows the stream as the native side's status tells it now (the poll
// goes on doing so): a stream on air is shown live, after a start as the
// page's own from here on.
async function stillWaiting(what, starting) {
  log(`${what}: no answer yet; still waiting for it`, 'warn');
  const status = await fetchStreamStatusSafe();
  if (!isLive(status)) return;
  if (starting) takeStreamStarted();
  setStatus(`Live (${healthWord(status)})`, true);
}

// After a refused move: the stream still runs, unless a status says it does
// not (a status that cannot be read leaves the native side's word: a move
// that fails keeps the running stream).
async function streamGoesOn() {
  try {
    const status = await invoke('get_stream_status', {}, STATS_TIMEOUT_MS);
    return !status || typeof status !== 'object' || isLive(status);
  } catch (err) {
    return true;
  }
}

// A move to another address while live failed and the show goes on: the
// status line keeps "Live" and says so until the user acts, the log keeps
// the native side's reason, and the address field is marked as not applied,
// beside the address still in use.
function moveRefused(url, status, err) {
  const reason = errorText(err).replace(/\s*\(the running stream goes on\)\s*$/, '').replace(/[.\s]+$/, '');
  log(`The new address failed: ${reason}. The running stream goes on.`, 'error');
  update('destination', (s) => {
    s.addressRefused = { url: withoutStreamKey(url), inUse: status.rtmp_url ? withoutStreamKey(status.rtmp_url) : null };
  });
  showError('Live · the new address failed; the running stream goes on');
}

export async function stopLive() {
  const live = writeUnshown((s) => {
    s.streamWatch.stopRequested = true;
    s.streamWatch.endedUnexpectedly = false;
    return s.streamLive;
  });
  if (!live) update('banner');
  await invokeOutlasting('stop_stream', {}, STOP_TIMEOUT_MS, () => stillWaiting('End Stream', false));
  log('Stream stopped', 'ok');
}

// ---------------------------------------------------------------------------
// The stream as the page knows it

// The next stats poll's number, as it is asked.
export function askPoll() {
  return writeUnshown((s) => {
    s.polls.asked += 1;
    return s.polls.asked;
  });
}

// Whether the answer of poll number `poll` is news and may draw: not when a
// newer poll has drawn or a start or end was heard after it was asked, and
// not when it says live while the stream's end has been seen and no start
// since. While a long operation holds the engine, the native side answers a
// poll with its last answer, which can be older than that end: drawn, it
// would show the ended stream live again and have its end told twice.
export function pollIsNews(poll, status) {
  return writeUnshown((s) => {
    if (poll < s.polls.drawable) return false;
    if (isLive(status) && s.streamWatch.phase === 'ended') return false;
    s.polls.drawable = poll;
    return true;
  });
}

// A start heard ("stream:started", or start_stream answered): newer than any
// poll asked before it; a stream the page knows from here on.
export function takeStreamStarted() {
  writeUnshown((s) => {
    s.polls.drawable = s.polls.asked + 1;
    const watch = s.streamWatch;
    if (watch.phase === 'live') return;
    watch.phase = 'started';
    watch.stopRequested = false;
    watch.endIncident = null;
  });
}

// The end of the stream the page knows, in the writable state, whichever
// sees it first: a poll (`end`: what the last live status said of the
// ingest, or null) or "stream:stopped" (`end`: the cause it brings, or
// null). Only the first sight of an end can raise its incident ({raise});
// a later one can only bring the cause the first could not tell ({revise}).
// Answers null when there is nothing to record.
function takeEnd(s, end) {
  const watch = s.streamWatch;
  s.addressRefused = null;
  if (watch.phase === 'ended' || watch.phase === 'none') {
    watch.phase = 'ended';
    if (watch.endIncident === null || !end || !end.message || end.cause === END_BY_USER) return null;
    const text = streamEndedIncident(end);
    if (text === watch.endText) return null;
    watch.endText = text;
    return { revise: watch.endIncident, text };
  }
  watch.phase = 'ended';
  watch.ingestLost = false;
  watch.endHeard = false;
  watch.endIncident = null;
  const byUser = watch.stopRequested || (end !== null && end.cause === END_BY_USER);
  watch.stopRequested = false;
  if (byUser) return null;
  watch.endedUnexpectedly = true;
  watch.endText = streamEndedIncident(end);
  return { raise: watch.endText };
}

function recordEnd(record) {
  if (!record) return;
  if (record.raise) {
    const id = addIncident('critical', record.raise);
    writeUnshown((s) => { s.streamWatch.endIncident = id; });
  } else {
    reviseIncident(record.revise, record.text);
  }
}

// "stream:stopped" with its payload ({cause, message}; null when the stop
// ended nothing live, or from an older native side): the native side ended
// the stream, at End Stream or by itself. One that ended by itself is told at
// once unless a poll told it already (the banner and its one incident, which
// takes the event's cause). The preview ran in the stream's ffmpeg: the
// native side starts it again on its own, and only a preview whose pictures
// have not come back within PREVIEW_RETURN_MS is started again from here
// (its answer decides what the preview shows, so Preview works again when
// it fails). `previewWidth` is the preview area's width.
export async function takeStreamStopped(payload, previewWidth = 0) {
  const end = endCauseOf(payload);
  const seen = update(['stream', 'banner'], (s) => {
    s.polls.drawable = s.polls.asked + 1;
    const record = takeEnd(s, end);
    const watch = s.streamWatch;
    // The first event of an end that was not the user's restarts the preview.
    const restart = !watch.endHeard && (watch.endIncident !== null || Boolean(record && record.raise));
    watch.endHeard = true;
    s.streamLive = false;
    s.streamStatus = { live: false, health: 'offline' };
    return { record, restart };
  });
  recordEnd(seen.record);
  if (!seen.restart) return;
  log('Stream ended by itself', 'error');
  const frames = read().previewFrameCount;
  await sleep(PREVIEW_RETURN_MS);
  const now = read();
  if (!now.previewOn || now.previewStarting) return;
  // Pictures came: told to the page, or counted by the engine (a window
  // that draws the pictures itself tells the page of a run's first only).
  if (now.previewFrameCount !== frames || num(now.stats && now.stats.perf && now.stats.perf.fps) > 0) return;
  await restartPreview(previewWidth);
}

// The user acted: the banner of a stream that ended by itself has been seen.
export function acknowledgeStreamEnd() {
  if (!read().streamWatch.endedUnexpectedly) return;
  update('banner', (s) => { s.streamWatch.endedUnexpectedly = false; });
}

// ---------------------------------------------------------------------------
// Target checks

export async function validateTarget(fields) {
  takeDestination(fields);
  const answer = await keyless(() => invoke('validate_stream_target', { target: currentTarget() }));
  const text = withoutStreamKey(answer);
  update('streamTest', (s) => { s.streamTestResult = text; });
  log(`Target validation: ${text}`, 'ok');
}

export async function runDryRun(fields) {
  takeDestination(fields);
  update('streamTest', (s) => { s.streamTestResult = 'Running 10s dry run...'; });
  const answer = await keyless(() => invokeOutlasting('stream_dry_run', { target: currentTarget() }, DRY_RUN_TIMEOUT_MS, () => {
    update('streamTest', (s) => { s.streamTestResult = 'Dry run: no result yet, still waiting for it...'; });
  }));
  const text = withoutStreamKey(answer);
  update('streamTest', (s) => { s.streamTestResult = text; });
  log(text, 'ok');
}

// ---------------------------------------------------------------------------
// Health of a polled status

export async function maybeAutoExportDiagnostic(reason) {
  const now = Date.now();
  if (now - read().lastAutoDiagAt < AUTO_DIAG_SPACING_MS) return;
  writeUnshown((s) => { s.lastAutoDiagAt = now; });
  try {
    const path = await invoke('export_stream_diagnostics');
    log(`Auto diagnostics exported (${reason}): ${path}`, 'ok');
    await loadDiagnosticsFiles();
  } catch (err) {
    log(`Auto diagnostics export failed: ${errorText(err)}`, 'error');
  }
}

export function trackHealthIncidents(streamStatus) {
  const status = streamStatus || {};
  const live = isLive(status);
  const health = healthOf(status);
  const lost = ingestLost(status);
  const reconnects = Number(status.reconnect_count) || 0;
  const before = read();
  const worsened = healthRank(health) > healthRank(before.lastHealth);
  // With the ingest gone, a worse health is the ingest's doing, not the encoder's.
  if (lost && !before.streamWatch.ingestLost) {
    addIncident('critical', INGEST_LOST_INCIDENT);
    maybeAutoExportDiagnostic('ingest-lost');
  } else if (live && !lost && worsened && health === 'degraded') {
    // Only the frames dropped of late count (an outage's are the outage's),
    // and the encoder is named only while the machine really is behind.
    const dropped = before.drops.recent;
    const behind = machineBehind(status, before.outputRate);
    let context = behind ? 'encoder under pressure' : 'the ingest takes fewer pictures than are sent';
    if (fallbackActive(status)) context = 'fallback codec/audio active';
    else if (dropped > 10) context = `${dropped} frames dropped`;
    const action = fallbackActive(status) || behind ? 'lower Output Quality one step.' : 'check the network and RTMP destination.';
    addIncident('critical', `Health degraded (${context}) → ${action}`);
    maybeAutoExportDiagnostic('health-degraded');
  } else if (live && !lost && worsened && health === 'recovering') {
    addIncident('warn', 'Stream recovering after reconnect → check network and RTMP destination.');
    maybeAutoExportDiagnostic('health-recovering');
  }
  if (live && reconnects > before.lastReconnectCount) {
    addIncident('warn', `Reconnect #${reconnects} → verify stream key and network stability.`);
    maybeAutoExportDiagnostic('reconnect');
  }
  const seen = update('health', (s) => {
    let missing = false;
    let end = null;
    let firstLive = false;
    const watch = s.streamWatch;
    if (live) {
      firstLive = watch.phase !== 'live';
      if (!sceneShowsProgram(activeSceneById(s))) {
        missing = !s.noSourceIncidentFired;
        s.noSourceIncidentFired = true;
      } else {
        s.noSourceIncidentFired = false;
      }
      watch.phase = 'live';
      watch.endedUnexpectedly = false;
      watch.ingestLost = lost;
    } else {
      s.noSourceIncidentFired = false;
      // A stream that was live at the last poll drawn and is gone now ended:
      // by End Stream, or on its own (viewers see nothing).
      if (watch.phase === 'live') end = takeEnd(s, watch.ingestLost ? END_WHILE_INGEST_LOST : null);
    }
    s.lastHealth = health;
    s.lastReconnectCount = reconnects;
    return { missing, end, firstLive };
  });
  // A stream the page had not seen live: its output rate is read (a reload while live, a start by hotkey).
  if (seen.firstLive) readOutputRate();
  if (seen.missing) addIncident('critical', MISSING_SOURCE_INCIDENT);
  recordEnd(seen.end);
}
