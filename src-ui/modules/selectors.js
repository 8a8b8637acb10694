// Pure look-ups over the page state (each takes the state as read from the
// store): the active scene and its sources, the selection, capture readiness
// and its texts, the readiness checklist and the show builder's conditions.
// Also the capture refusal of a new source, the workflow phase and the
// preset warnings. The checklist's "Destination" counts only the
// destination the settings hold (`savedDestination`: loaded or saved), not
// what is typed in the fields.
import { CAPTURE_KINDS, captureFamily } from './tables/source-kinds.js';
import { drawsContent } from './tables/show-plans.js';
import { healthOf, healthWord, isLive, ingestLost, isDrawnSource, onAir } from './tables/readiness.js';

// ---------------------------------------------------------------------------
// Scenes and the selection

export function activeScene(s) {
  return s.scenes.find((scene) => scene.id === s.activeSceneId) || s.scenes[0] || null;
}

// The active scene by its id alone, without falling back to the first scene.
export function activeSceneById(s) {
  return s.scenes.find((scene) => scene.id === s.activeSceneId) || null;
}

export function activeSources(s) {
  const scene = activeScene(s);
  return scene && Array.isArray(scene.sources) ? scene.sources : [];
}

export function sourceById(s, sourceId) {
  return activeSources(s).find((source) => source.id === sourceId) || null;
}

export function selectedSource(s) {
  return sourceById(s, s.selectedSourceId);
}

export function isVisualSource(source) {
  return Boolean(source) && source.kind !== 'audio_input';
}

export function selectedVisualSources(s) {
  let ids = s.selectedSourceIds;
  if (!ids.length) ids = s.selectedSourceId ? [s.selectedSourceId] : [];
  return activeSources(s).filter((source) => ids.includes(source.id) && isVisualSource(source));
}

export function backgroundBlurOn(source) {
  return Boolean(source && source.ai_filters && source.ai_filters.background_mode);
}

export function sceneHasProgramContent(scene) {
  return Boolean(scene) && (scene.sources || []).some((source) => source.visible && source.on_air_enabled !== false);
}

// ---------------------------------------------------------------------------
// Capture readiness

export function captureReadinessForKind(s, kind) {
  if (kind === 'screen') return s.captureReadiness.screen;
  if (kind === 'window' || kind === 'game') return s.captureReadiness.window;
  return null;
}

export function captureReadinessMessage(s, kind) {
  const record = captureReadinessForKind(s, kind);
  if (!record) return 'Capture readiness has not been checked yet.';
  if (Array.isArray(record.blockers) && record.blockers.length) return String(record.blockers[0]);
  return record.summary ? String(record.summary) : 'Capture source is not ready yet.';
}

// The capture refusal of a new source of the kind, or null when it may be created.
export function captureRefusal(s, kind) {
  if (!CAPTURE_KINDS.includes(kind)) return null;
  const family = captureFamily(kind);
  const readiness = s.captureReadiness[family];
  if (s.capturePermissionDenied[family] || (readiness && readiness.ready === false)) {
    return { blocked: family };
  }
  if (family === 'screen' && !s.screens.length) return { message: 'No capturable screens are available right now.' };
  if (family === 'window' && !s.windows.length) return { message: 'No capturable windows are available right now.' };
  return null;
}

// ---------------------------------------------------------------------------
// The readiness checklist

// The stream as the page last took it in: live, health and the ingest's reach.
export function currentUxStreamSnapshot(s) {
  return { live: s.streamLive, health: s.lastHealth, ingest: s.streamStatus.ingest ?? null };
}

function captureCheck(s, sources) {
  const onAirSources = sources.filter(onAir);
  const screens = onAirSources.some((source) => source.kind === 'screen');
  const windows = onAirSources.some((source) => source.kind === 'window' || source.kind === 'game');
  const details = [];
  let met = true;
  for (const [needed, kind] of [[screens, 'screen'], [windows, 'window']]) {
    if (!needed) continue;
    const record = s.captureReadiness && s.captureReadiness[kind];
    if (record && record.ready === true) {
      details.push(`${Number(record.targets_detected) || 0} ${kind} target(s) available.`);
    } else {
      met = false;
      details.push(captureReadinessMessage(s, kind));
    }
  }
  const detail = details.length ? details.join(' ')
    : 'No live screen or window source requires capture access right now.';
  return { met, detail };
}

export function evaluateReadiness(s, streamStatus) {
  const health = healthOf(streamStatus);
  const live = isLive(streamStatus);
  const scene = activeScene(s);
  const sources = activeSources(s);
  const visual = sources.filter((source) => onAir(source) && isDrawnSource(source));
  const audio = sources.filter((source) => source.kind === 'audio_input' && source.visible === true);
  // Only a destination the settings hold counts: fields typed but not saved do not.
  const saved = s.savedDestination;
  const destinationReady = Boolean(saved) && String(saved.url || '').trim() !== '' && String(saved.key || '').trim() !== '';
  const typedNotSaved = !destinationReady && s.destination.url.trim() !== '' && s.destination.key.trim() !== '';
  const capture = captureCheck(s, sources);
  const backgroundNeeded = sources.some((source) => source.kind === 'camera' && source.ai_filters
    && typeof source.ai_filters.background_mode === 'string' && source.ai_filters.background_mode !== ''
    && source.ai_filters.background_mode !== 'off');
  const sidecar = s.aiSidecar || {};
  const item = (ok, failState, label, okDetail, failDetail) => (
    ok ? { state: 'ok', label, detail: okDetail } : { state: failState, label, detail: failDetail });

  const items = [
    item(Boolean(scene), 'err', 'Show Stage', `${(scene && scene.name) || 'Scene'} is loaded.`,
      'Create or load a scene before going live.'),
    item(visual.length > 0, 'err', 'Visible Program Layer', `${visual.length} visual layer(s) are ready for program.`,
      'Add at least one visible visual source to the stage.'),
    item(audio.length > 0 || (s.audioInputs || []).length > 0, 'warn', 'Audio Path',
      audio.length ? 'A live audio source is active.' : 'Audio devices detected, but no live audio layer is active.',
      'No audio input detected yet.'),
    item(destinationReady, 'err', 'Destination', 'RTMP URL and stream key are configured.',
      typedNotSaved ? 'Press Save Destination to keep the RTMP URL and stream key.' : 'Add your RTMP URL and stream key.'),
    item(Boolean(s.previewOn), 'warn', 'Rehearsal', 'Preview is running.', 'Start preview before going live.'),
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
  if (live) summaryText = `Live · ${healthWord(streamStatus)}`;
  else if (blockingItems.length) summaryText = 'Needs Setup';
  else if (warningItems.length) summaryText = s.previewOn ? 'Ready With Warnings' : 'Ready To Rehearse';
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

export function currentWorkflowPhase(s, streamStatus) {
  const live = isLive(streamStatus);
  const health = healthOf(streamStatus);
  if (ingestLost(streamStatus) || (live && (health === 'degraded' || health === 'recovering'))) return 'recover';
  if (live) return 'live';
  if (s.previewOn) return 'rehearse';
  return 'build';
}

// ---------------------------------------------------------------------------
// Preview and the show builder

// Frame notices count only while the preview is on (or its start waits for
// the answer). After a stop a live stream goes on sending them; they must not
// bring the picture back.
export function previewTakesFrames(s) {
  return s.previewOn || s.previewStarting;
}

export function shouldAutoShowBuilder(s) {
  if (s.builderDismissed || s.applyingPreset) return false;
  if (!s.scenes.length) return true;
  return !s.scenes.some((scene) => (scene.sources || []).some(drawsContent));
}

export function builderShown(s) {
  return s.showBuilder || shouldAutoShowBuilder(s);
}

export function presetReadiness(s, presetId) {
  const scanned = s.captureTargetsScanned;
  const hasCamera = s.cameras.length > 0;
  const hasMic = s.audioInputs.length > 0;
  if (!scanned && !hasCamera && !hasMic) return [];
  const screenReady = s.captureReadiness && s.captureReadiness.screen;
  const blocked = Boolean(screenReady && screenReady.permission_required === true
    && screenReady.permission_granted !== true);
  const noScreen = s.screens.length === 0;
  const noWindow = s.windows.length === 0;
  const warnings = [];
  switch (presetId) {
    case 'solo':
      if (!hasCamera) warnings.push('No camera detected — a placeholder will be used.');
      if (!hasMic) warnings.push('No mic detected — audio layer will be skipped.');
      break;
    case 'screen_demo':
    case 'webinar':
      if (blocked) warnings.push('Screen capture permission needed.');
      else if (noScreen) {
        warnings.push(scanned ? 'No screen targets found — a placeholder will be used.' : 'Screen targets not yet scanned.');
      }
      if (!hasCamera) warnings.push('No camera detected — presenter PiP will be skipped.');
      break;
    case 'gameplay':
      if (blocked) warnings.push('Screen capture permission needed.');
      else if (noScreen && noWindow) {
        warnings.push(scanned ? 'No window or screen targets found — a placeholder will be used.'
          : 'Capture targets not yet scanned.');
      }
      break;
    case 'interview':
      if (!hasCamera) warnings.push('No camera detected — host frame will use a placeholder.');
      if (noWindow) {
        warnings.push(scanned ? 'No window targets found — guest slot will use a placeholder.'
          : 'Window targets not yet scanned.');
      }
      break;
    default:
      break;
  }
  return warnings;
}
