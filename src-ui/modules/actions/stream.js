// Stream actions: the Go Live gate and start, End Stream, the target checks,
// and what each polled status means for health: incidents, the automatic
// diagnostics export and the ended-by-itself watch. Going live is confirmed
// only by frames sent. A "stream:stopped" without End Stream makes one
// incident and the banner until the user's next press or key, and starts
// the preview again, whose answer decides what it shows.
import { invoke, STATS_TIMEOUT_MS } from '../bridge.js';
import { log, errorText } from '../ui-kit.js';
import { read, update, writeUnshown } from '../store.js';
import { evaluateReadiness, activeSceneById } from '../selectors.js';
import { confirmsOutboundFrames } from '../tables/stream.js';
import {
  MISSING_SOURCE_INCIDENT, STREAM_ENDED_INCIDENT, healthOf, isLive, healthRank, sceneShowsProgram,
} from '../tables/readiness.js';
import { addIncident } from './incidents.js';
import { keyless, withoutStreamKey, currentTarget, setKeyHidden, takeDestination } from './settings.js';
import { loadDiagnosticsFiles } from './diagnostics.js';
import { restartPreview } from './canvas.js';

const CONFIRM_CHECKS = 10;
const CONFIRM_WAIT_MS = 1000;
const DRY_RUN_TIMEOUT_MS = 25000;
// The native side answers a start once the ingest has accepted the publish,
// or with why not, at most 12 s after the composition started.
const GO_LIVE_TIMEOUT_MS = 25000;
const AUTO_DIAG_SPACING_MS = 60000;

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
  const readiness = evaluateReadiness(read(), status);
  if (readiness.blockingItems.length) {
    update('readiness');
    log('Go Live blocked until setup issues are fixed.', 'error');
    const lines = readiness.blockingItems.map((item) => `- ${item.label}: ${item.detail}`);
    window.alert(['Fix these before going live:', '', ...lines].join('\n'));
    return;
  }
  const cautions = readiness.warningItems.map((item) => `${item.label}: ${item.detail}`);
  if (readiness.health === 'degraded') cautions.push('Stream health is degraded. ORVEX is already in fallback mode.');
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
  await keyless(() => invoke('start_stream', { target }, GO_LIVE_TIMEOUT_MS));
  log(withoutStreamKey(`Stream started: ${target.url}`), 'ok');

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

export async function stopLive() {
  const live = writeUnshown((s) => {
    s.streamWatch.stopRequested = true;
    s.streamWatch.endedUnexpectedly = false;
    return s.streamLive;
  });
  if (!live) update('banner');
  await invoke('stop_stream');
  log('Stream stopped', 'ok');
}

// "stream:stopped": the native side ended the stream, at End Stream or by
// itself. One that ended by itself is told at once (the banner and one
// incident; the next poll then sees nothing new) and the preview, which ran
// in the stream's ffmpeg, is started again: its answer decides what the
// preview shows, so Preview works again when it fails. `previewWidth` is the
// preview area's width.
export async function takeStreamStopped(previewWidth = 0) {
  const seen = update(['stream', 'banner'], (s) => {
    const watch = s.streamWatch;
    // A poll may have seen the end first: it raised the incident already.
    const told = watch.endedUnexpectedly;
    const ended = told || (!watch.stopRequested && (watch.polledLive || s.streamLive));
    watch.polledLive = false;
    if (ended) watch.endedUnexpectedly = true;
    s.streamLive = false;
    s.streamStatus = { live: false, health: 'offline' };
    return { ended, told };
  });
  if (!seen.ended) return;
  if (!seen.told) addIncident('critical', STREAM_ENDED_INCIDENT);
  log('Stream ended by itself', 'error');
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
  const answer = await keyless(() => invoke('stream_dry_run', { target: currentTarget() }, DRY_RUN_TIMEOUT_MS));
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
  const reconnects = Number(status.reconnect_count) || 0;
  const before = read();
  const worsened = healthRank(health) > healthRank(before.lastHealth);
  if (live && worsened && health === 'degraded') {
    const dropped = Number(status.dropped_frames) || 0;
    let context = 'encoder under pressure';
    if (status.degraded_silent_audio || status.degraded_software_codec) context = 'fallback codec/audio active';
    else if (dropped > 10) context = `${dropped} frames dropped`;
    addIncident('critical', `Health degraded (${context}) → lower Output Quality one step.`);
    maybeAutoExportDiagnostic('health-degraded');
  } else if (live && worsened && health === 'recovering') {
    addIncident('warn', 'Stream recovering after reconnect → check network and RTMP destination.');
    maybeAutoExportDiagnostic('health-recovering');
  }
  if (live && reconnects > before.lastReconnectCount) {
    addIncident('warn', `Reconnect #${reconnects} → verify stream key and network stability.`);
    maybeAutoExportDiagnostic('reconnect');
  }
  const incident = update('health', (s) => {
    let raise = null;
    const watch = s.streamWatch;
    if (live) {
      if (!sceneShowsProgram(activeSceneById(s))) {
        if (!s.noSourceIncidentFired) {
          s.noSourceIncidentFired = true;
          raise = MISSING_SOURCE_INCIDENT;
        }
      } else {
        s.noSourceIncidentFired = false;
      }
      watch.endedUnexpectedly = false;
    } else {
      s.noSourceIncidentFired = false;
      // A stream that was live at the last poll and is gone now, with nobody
      // having pressed End Stream, ended on its own: viewers see nothing.
      if (watch.polledLive && !watch.stopRequested) {
        watch.endedUnexpectedly = true;
        raise = STREAM_ENDED_INCIDENT;
      }
      watch.stopRequested = false;
    }
    watch.polledLive = live;
    s.lastHealth = health;
    s.lastReconnectCount = reconnects;
    return raise;
  });
  if (incident) addIncident('critical', incident);
}
