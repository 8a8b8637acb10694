// Readiness, stream health and incidents: the readiness checklist, the
// workflow phase, the guardrail banner and the incident timeline.
import { state, els, invoke, log, errorText, STATS_TIMEOUT_MS } from './runtime.js';
import { activeScene, activeSources } from './scenes.js';
import { captureReadinessMessage } from './devices.js';
import { renderShowBuilder } from './show-builder.js';
import { loadDiagnosticsFiles } from './profiler.js';

const INCIDENT_LIMIT = 40;
const AUTO_DIAG_SPACING_MS = 60000;
const SEPARATOR = ' → ';

export const MISSING_SOURCE_INCIDENT =
  'No on-air source in active scene → enable a source or switch scenes to send content to viewers.';
export const STREAM_ENDED_INCIDENT =
  'Stream ended without End Stream: nothing is sent to viewers any more → check the destination and network, then Go Live again.';

// What the poll has seen of the stream beyond the fields of `state`: whether
// the last polled status was live, whether the user asked the stream to end,
// and whether a stream ended on its own and nobody has acted on it yet.
const watch = { polledLive: false, stopRequested: false, endedUnexpectedly: false };

// Called by Go Live just before it starts the stream, and by End Stream.
export function noteStreamStartRequested() {
  watch.stopRequested = false;
  watch.endedUnexpectedly = false;
}

export function noteStreamStopRequested() {
  watch.stopRequested = true;
  watch.endedUnexpectedly = false;
  if (!state.streamLive) renderGuardrailBanner(currentUxStreamSnapshot());
}

const healthOf = (status) => (status && status.health) || 'offline';
const isLive = (status) => Boolean(status && status.live);

// ---------------------------------------------------------------------------
// What the engine draws: captures, web pages and images with a file. Text
// sources are stored but not drawn, and audio inputs are never pictures.

const DRAWN_KINDS = new Set(['screen', 'window', 'game', 'camera', 'browser']);

export function isDrawnSource(source) {
  if (!source) return false;
  if (DRAWN_KINDS.has(source.kind)) return true;
  if (source.kind !== 'image') return false;
  const path = source.config && source.config.path;
  return typeof path === 'string' && path !== '';
}

const onAir = (source) => source.visible === true && source.on_air_enabled !== false;

export function sceneShowsProgram(scene) {
  return Boolean(scene && Array.isArray(scene.sources) && scene.sources.some((s) => onAir(s) && isDrawnSource(s)));
}

// The active scene by its id alone, without falling back to the first scene.
function activeSceneById() {
  return state.scenes.find((s) => s.id === state.activeSceneId) || null;
}

// ---------------------------------------------------------------------------
// The checklist

export function currentUxStreamSnapshot() {
  return { live: state.streamLive, health: state.lastHealth };
}

function captureCheck(sources) {
  const onAirSources = sources.filter(onAir);
  const screens = onAirSources.some((s) => s.kind === 'screen');
  const windows = onAirSources.some((s) => s.kind === 'window' || s.kind === 'game');
  const details = [];
  let met = true;
  for (const [needed, kind] of [[screens, 'screen'], [windows, 'window']]) {
    if (!needed) continue;
    const record = state.captureReadiness && state.captureReadiness[kind];
    if (record && record.ready === true) {
      details.push(`${Number(record.targets_detected) || 0} ${kind} target(s) available.`);
    } else {
      met = false;
      details.push(captureReadinessMessage(kind));
    }
  }
  const detail = details.length ? details.join(' ')
    : 'No live screen or window source requires capture access right now.';
  return { met, detail };
}

export function evaluateReadiness(streamStatus) {
  const health = healthOf(streamStatus);
  const live = isLive(streamStatus);
  const scene = activeScene();
  const sources = activeSources();
  const visual = sources.filter((s) => onAir(s) && isDrawnSource(s));
  const audio = sources.filter((s) => s.kind === 'audio_input' && s.visible === true);
  const destinationReady = els.rtmpUrl.value.trim() !== '' && els.streamKey.value.trim() !== '';
  const capture = captureCheck(sources);
  const backgroundNeeded = sources.some((s) => s.kind === 'camera' && s.ai_filters
    && typeof s.ai_filters.background_mode === 'string' && s.ai_filters.background_mode !== ''
    && s.ai_filters.background_mode !== 'off');
  const sidecar = state.aiSidecar || {};
  const item = (ok, failState, label, okDetail, failDetail) => (
    ok ? { state: 'ok', label, detail: okDetail } : { state: failState, label, detail: failDetail });

  const items = [
    item(Boolean(scene), 'err', 'Show Stage', `${(scene && scene.name) || 'Scene'} is loaded.`,
      'Create or load a scene before going live.'),
    item(visual.length > 0, 'err', 'Visible Program Layer', `${visual.length} visual layer(s) are ready for program.`,
      'Add at least one visible visual source to the stage.'),
    item(audio.length > 0 || (state.audioInputs || []).length > 0, 'warn', 'Audio Path',
      audio.length ? 'A live audio source is active.' : 'Audio devices detected, but no live audio layer is active.',
      'No audio input detected yet.'),
    item(destinationReady, 'err', 'Destination', 'RTMP URL and stream key are configured.',
      'Add your RTMP URL and stream key.'),
    item(Boolean(state.previewOn), 'warn', 'Rehearsal', 'Preview is running.', 'Start preview before going live.'),
    item(capture.met, 'err', 'Capture Runtime', capture.detail, capture.detail),
  ];
  if (backgroundNeeded) {
    items.push(item(sidecar.configured === true && sidecar.available === true, 'warn', 'AI Sidecar',
      'Background removal sidecar is ready.',
      'BG blur is active but the sidecar binary is missing. Set ORVEX_MEDIAPIPE_SIDECAR.'));
  }
  const blockingItems = items.filter((i) => i.state === 'err');
  const warningItems = items.filter((i) => i.state === 'warn');
  let summaryText;
  if (live) summaryText = `Live · ${health}`;
  else if (blockingItems.length) summaryText = 'Needs Setup';
  else if (warningItems.length) summaryText = state.previewOn ? 'Ready With Warnings' : 'Ready To Rehearse';
  else summaryText = 'Ready To Go Live';
  return {
    health,
    items,
    blockingItems,
    warningItems,
    summaryState: blockingItems.length || warningItems.length ? 'warn' : 'ready',
    summaryText,
  };
}

function textBlock(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  el.textContent = text;
  return el;
}

export function renderReadiness(streamStatus) {
  const result = evaluateReadiness(streamStatus);
  els.readinessSummary.className = `readiness-summary ${result.summaryState}`;
  els.readinessSummary.textContent = result.summaryText;
  els.readinessChecklist.replaceChildren(...result.items.map((i) => {
    const row = textBlock('div', `readiness-item ${i.state}`, '');
    const body = document.createElement('div');
    body.append(textBlock('b', '', i.label), ' ', i.detail);
    row.append(textBlock('span', 'readiness-dot', ''), body);
    return row;
  }));
  if (els.leftReadinessChecklist) {
    els.leftReadinessChecklist.replaceChildren(...result.items.map((i) => {
      const row = textBlock('div', `left-readiness-item ${i.state}`, '');
      row.title = i.detail;
      row.append(textBlock('span', 'rdot', ''), textBlock('span', '', i.label));
      return row;
    }));
  }
  const button = els.btnGoLive;
  if (button) {
    button.classList.remove('btn-live--ready', 'btn-live--blocked', 'btn-live--on-air');
    if (isLive(streamStatus)) button.classList.add('btn-live--on-air');
    else if (result.blockingItems.length) button.classList.add('btn-live--blocked');
    else if (!result.warningItems.length) button.classList.add('btn-live--ready');
  }
  return result;
}

// ---------------------------------------------------------------------------
// Workflow phase and hint

export function healthRank(health) {
  return { healthy: 1, recovering: 2, degraded: 3 }[health] || 0;
}

export function currentWorkflowPhase(streamStatus) {
  const live = isLive(streamStatus);
  const health = healthOf(streamStatus);
  if (live && (health === 'degraded' || health === 'recovering')) return 'recover';
  if (live) return 'live';
  if (state.previewOn) return 'rehearse';
  return 'build';
}

const WORKFLOW_STEPS = [
  ['build', 'Build', 'Assemble scenes, sources, and layouts.'],
  ['rehearse', 'Rehearse', 'Preview the stage and dry-run the output.'],
  ['live', 'Live', 'Broadcast confidently once readiness is green.'],
  ['recover', 'Recover', 'Respond calmly if health or connection drops.'],
];

const WORKFLOW_HINTS = {
  build: 'Start with a usable scene, then add only the inputs you need for this show.',
  rehearse: 'Use preview and dry run to confirm framing, audio, and destination settings.',
  live: 'You are on air. Keep the stage stable and watch health before making changes.',
};

export function buildRecoverHint(streamStatus) {
  const status = streamStatus || {};
  const dropped = Number(status.dropped_frames) || 0;
  const reconnects = Number(status.reconnect_count) || 0;
  const profiler = state.profiler || {};
  const steps = [];
  if (!sceneShowsProgram(activeSceneById())) {
    steps.push('No on-air source in active scene — enable at least one source or switch to a scene with content.');
  }
  if (reconnects > state.lastReconnectCount || healthOf(status) === 'recovering') {
    steps.push('Reconnect in progress — verify your RTMP URL and stream key are still valid.',
      'Check network: switch to wired ethernet or reduce Output Quality one step.');
  }
  if (dropped > 20) steps.push(`${dropped} frames dropped — step down one Output Quality preset to reduce encoder load.`);
  else if (dropped > 5) steps.push(`${dropped} dropped frames — watch the Drop Risk bar; step down quality if it stays red.`);
  if (status.degraded_silent_audio || status.degraded_software_codec) {
    steps.push('Fallback mode active (silent audio or software codec) — lower bitrate and close background apps.');
  }
  if ((profiler.emaCpu || 0) > 82) {
    steps.push(`CPU at ${Math.round(profiler.emaCpu)}% — close non-essential apps or remove a source to reduce load.`);
  }
  if ((profiler.emaEncodeMs || 0) > 28) {
    steps.push(`Encode at ${Math.round(profiler.emaEncodeMs)} ms — enable hardware encoder in Output Quality or lower resolution.`);
  }
  if (!steps.length) {
    steps.push('Review the Incident Timeline for the exact failure point and time.',
      'Verify source capture targets and screen/camera permissions are still active.',
      'Confirm the outbound frame count is rising in the engine stats panel.');
  }
  const list = document.createElement('ol');
  list.className = 'recover-steps';
  for (const step of steps) list.append(textBlock('li', '', step));
  return list;
}

export function renderWorkflow(streamStatus) {
  const phase = currentWorkflowPhase(streamStatus);
  els.workflowSteps.replaceChildren(...WORKFLOW_STEPS.map(([id, label, detail]) => {
    let className = 'workflow-step';
    if (id === phase) className += ' active';
    if (phase === 'recover' && id === 'recover') className += ' warn';
    const step = textBlock('div', className, '');
    step.dataset.step = id;
    step.append(textBlock('b', '', label), ' ', detail);
    return step;
  }));
  if (!els.workflowHint) return;
  if (phase === 'recover') els.workflowHint.replaceChildren(buildRecoverHint(streamStatus));
  else els.workflowHint.textContent = WORKFLOW_HINTS[phase];
}

export function refreshExperienceUi(snapshot) {
  const status = snapshot || currentUxStreamSnapshot();
  renderWorkflow(status);
  renderReadiness(status);
  renderShowBuilder();
}

// ---------------------------------------------------------------------------
// Incident timeline

export function addIncident(level, message) {
  state.incidentTimeline.unshift({ level, message: String(message), at: Date.now() });
  if (state.incidentTimeline.length > INCIDENT_LIMIT) state.incidentTimeline.length = INCIDENT_LIMIT;
  renderIncidentTimeline();
}

export function renderIncidentTimeline() {
  const list = els.incidentList;
  if (!state.incidentTimeline.length) {
    list.replaceChildren(textBlock('div', 'incident-item', 'No incidents yet.'));
    return;
  }
  list.replaceChildren(...state.incidentTimeline.map((incident) => {
    const row = textBlock('div', `incident-item ${incident.level === 'critical' ? 'critical' : 'warn'}`, '');
    const cut = incident.message.indexOf(SEPARATOR);
    const description = cut < 0 ? incident.message : incident.message.slice(0, cut);
    row.append(textBlock('span', 'incident-time', new Date(incident.at).toLocaleTimeString()), description);
    if (cut >= 0) row.append(textBlock('span', 'incident-action', `→ ${incident.message.slice(cut + SEPARATOR.length)}`));
    return row;
  }));
}

export async function clearIncidentTimeline() {
  state.incidentTimeline = [];
  renderIncidentTimeline();
  log('Incident timeline cleared', 'ok');
}

// ---------------------------------------------------------------------------
// Live incidents, the automatic diagnostics export and the guardrail banner

export async function maybeAutoExportDiagnostic(reason) {
  const now = Date.now();
  if (now - state.lastAutoDiagAt < AUTO_DIAG_SPACING_MS) return;
  state.lastAutoDiagAt = now;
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
  const worsened = healthRank(health) > healthRank(state.lastHealth);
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
  if (live && reconnects > state.lastReconnectCount) {
    addIncident('warn', `Reconnect #${reconnects} → verify stream key and network stability.`);
    maybeAutoExportDiagnostic('reconnect');
  }
  if (live) {
    if (!sceneShowsProgram(activeSceneById())) {
      if (!state.noSourceIncidentFired) {
        state.noSourceIncidentFired = true;
        addIncident('critical', MISSING_SOURCE_INCIDENT);
      }
    } else {
      state.noSourceIncidentFired = false;
    }
    watch.endedUnexpectedly = false;
  } else {
    state.noSourceIncidentFired = false;
    // A stream that was live at the last poll and is gone now, with nobody
    // having pressed End Stream, ended on its own: viewers see nothing.
    if (watch.polledLive && !watch.stopRequested) {
      watch.endedUnexpectedly = true;
      addIncident('critical', STREAM_ENDED_INCIDENT);
    }
    watch.stopRequested = false;
  }
  watch.polledLive = live;
  state.lastHealth = health;
  state.lastReconnectCount = reconnects;
  renderGuardrailBanner(status);
}

function showBanner(text, critical) {
  const banner = els.guardrailBanner;
  banner.classList.toggle('degraded', critical);
  banner.textContent = text;
  banner.style.display = 'block';
}

// The banner holds the one thing that needs the user now: a degraded or
// recovering stream, a live stream that shows nothing, or a stream that ended
// by itself. It stays until the cause is gone.
export function renderGuardrailBanner(streamStatus) {
  const banner = els.guardrailBanner;
  const live = isLive(streamStatus);
  const health = healthOf(streamStatus);
  if (live && health === 'degraded') {
    showBanner('Stream is DEGRADED: fallback mode active. ORVEX is prioritizing continuity over quality.', true);
  } else if (live && health !== 'healthy' && health !== 'offline') {
    const ago = streamStatus.last_reconnect_secs_ago;
    const since = ago === undefined || ago === null ? 'recently' : `${ago}s`;
    showBanner(`Stream is RECOVERING: reconnect detected ${since} ago.`, false);
  } else if (live && !sceneShowsProgram(activeSceneById())) {
    showBanner(MISSING_SOURCE_INCIDENT, true);
  } else if (!live && watch.endedUnexpectedly) {
    showBanner(STREAM_ENDED_INCIDENT, true);
  } else {
    banner.style.display = 'none';
    banner.classList.remove('degraded');
    banner.textContent = '';
  }
}

export async function fetchStreamStatusSafe() {
  try {
    const status = await invoke('get_stream_status', {}, STATS_TIMEOUT_MS);
    return status && typeof status === 'object' ? status : { live: false, health: 'offline' };
  } catch (err) {
    return { live: false, health: 'offline' };
  }
}
