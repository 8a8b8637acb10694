// Readiness view: the readiness checklist (and the Go Live button's look),
// the workflow phase with its hint, the guardrail banner and the incident
// timeline. Each takes the stream status it is to show. The banner is
// written only where it changed, since every poll draws it.
import { els, element, writeText } from '../ui-kit.js';
import { evaluateReadiness, currentWorkflowPhase, activeSceneById } from '../selectors.js';
import {
  MISSING_SOURCE_INCIDENT, STREAM_ENDED_INCIDENT, INGEST_LOST_BANNER, INGEST_LOST_STEPS, WORKFLOW_STEPS, WORKFLOW_HINTS,
  FALLBACK_BANNER, BEHIND_BANNER, DELIVERY_BANNER,
  healthOf, isLive, ingestLost, sceneShowsProgram, fallbackActive, machineBehind,
} from '../tables/readiness.js';

const SEPARATOR = ' → ';

const textBlock = (tag, className, text) => element(tag, className, text);

export function renderReadiness(s, streamStatus) {
  const result = evaluateReadiness(s, streamStatus);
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
}

// ---------------------------------------------------------------------------
// Workflow phase and hint

// The advice speaks of what is so now: the frames dropped of late (never an
// outage's, see takeDrops), the fallback mode only while a fallback runs, and
// the encoder's load only while the machine is behind the output rate. The
// last polled status tells the last two, also when the draw is given the
// page's short snapshot.
export function buildRecoverHint(s, streamStatus) {
  const status = streamStatus || {};
  const dropped = (s.drops && s.drops.recent) || 0;
  const behind = machineBehind(s.streamStatus, s.outputRate);
  const reconnects = Number(status.reconnect_count) || 0;
  const profiler = s.profiler || {};
  const steps = [];
  if (!sceneShowsProgram(activeSceneById(s))) {
    steps.push('No on-air source in active scene — enable at least one source or switch to a scene with content.');
  }
  // With the ingest gone, frames are dropped for want of a connection: the
  // ingest is the matter, not the encoder's load.
  if (ingestLost(status)) {
    steps.push(...INGEST_LOST_STEPS);
  } else {
    if (reconnects > s.lastReconnectCount || (healthOf(status) === 'recovering' && reconnects > 0)) {
      steps.push('Reconnect in progress — verify your RTMP URL and stream key are still valid.',
        'Check network: switch to wired ethernet or reduce Output Quality one step.');
    }
    if (behind) {
      if (dropped > 20) steps.push(`${dropped} frames dropped — step down one Output Quality preset to reduce encoder load.`);
      else if (dropped > 5) steps.push(`${dropped} dropped frames — watch the Drop Risk bar; step down quality if it stays red.`);
    } else if (dropped > 5) {
      steps.push(`${dropped} frames dropped of late while the pictures keep the output rate — check the network and the RTMP destination.`);
    }
  }
  if (fallbackActive(s.streamStatus)) {
    steps.push('Fallback mode active (silent audio or software codec) — lower bitrate and close background apps.');
  }
  if ((profiler.emaCpu || 0) > 82) {
    steps.push(`CPU at ${Math.round(profiler.emaCpu)}% — close non-essential apps or remove a source to reduce load.`);
  }
  if (behind && (profiler.emaEncodeMs || 0) > 28) {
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

export function renderWorkflow(s, streamStatus) {
  const phase = currentWorkflowPhase(s, streamStatus);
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
  if (phase === 'recover') els.workflowHint.replaceChildren(buildRecoverHint(s, streamStatus));
  else els.workflowHint.textContent = WORKFLOW_HINTS[phase];
  // What the bar's two lines cannot hold is read in the tooltip.
  els.workflowHint.title = els.workflowHint.textContent;
}

// ---------------------------------------------------------------------------
// Guardrail banner

// Each poll draws the banner again: only what changed is written.
function setBanner(text, critical, display) {
  const banner = els.guardrailBanner;
  banner.classList.toggle('degraded', critical);
  writeText(banner, text);
  if (banner.style.display !== display) banner.style.display = display;
}

const showBanner = (text, critical) => setBanner(text, critical, 'block');

// The banner holds the one thing that needs the user now: an ingest that
// cannot be reached, a degraded or recovering stream, a live stream that
// shows nothing, or a stream that ended by itself (with its cause, when the
// native side gave one). It stays until the cause is gone.
export function renderGuardrailBanner(s, streamStatus) {
  const live = isLive(streamStatus);
  const health = healthOf(streamStatus);
  if (ingestLost(streamStatus)) {
    showBanner(INGEST_LOST_BANNER, true);
  } else if (live && health === 'degraded') {
    let text = DELIVERY_BANNER;
    if (fallbackActive(s.streamStatus)) text = FALLBACK_BANNER;
    else if (machineBehind(s.streamStatus, s.outputRate)) text = BEHIND_BANNER;
    showBanner(text, true);
  } else if (live && health !== 'healthy' && health !== 'offline') {
    const ago = streamStatus.last_reconnect_secs_ago;
    const reconnected = Number(streamStatus.reconnect_count) > 0 || (ago !== undefined && ago !== null);
    const since = ago === undefined || ago === null ? 'recently' : `${ago}s`;
    // Without a reconnect the delivery itself is catching up: say so, not a reconnect.
    showBanner(reconnected ? `Stream is RECOVERING: reconnect detected ${since} ago.`
      : 'Stream is RECOVERING: the ingest is catching up after a shortfall.', false);
  } else if (live && !sceneShowsProgram(activeSceneById(s))) {
    showBanner(MISSING_SOURCE_INCIDENT, true);
  } else if (!live && s.streamWatch.endedUnexpectedly) {
    showBanner(s.streamWatch.endText || STREAM_ENDED_INCIDENT, true);
  } else {
    setBanner('', false, 'none');
  }
}

// ---------------------------------------------------------------------------
// Incident timeline

export function renderIncidentTimeline(s) {
  const list = els.incidentList;
  if (!s.incidentTimeline.length) {
    list.replaceChildren(textBlock('div', 'incident-item', 'No incidents yet.'));
    return;
  }
  list.replaceChildren(...s.incidentTimeline.map((incident) => {
    const row = textBlock('div', `incident-item ${incident.level === 'critical' ? 'critical' : 'warn'}`, '');
    const cut = incident.message.indexOf(SEPARATOR);
    const description = cut < 0 ? incident.message : incident.message.slice(0, cut);
    row.append(textBlock('span', 'incident-time', new Date(incident.at).toLocaleTimeString()), description);
    if (cut >= 0) row.append(textBlock('span', 'incident-action', `→ ${incident.message.slice(cut + SEPARATOR.length)}`));
    return row;
  }));
}
