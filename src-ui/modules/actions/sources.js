// Source actions of the active scene: adding (with the capture checks and the
// source's first configuration), removing, renaming, the order and the preview
// and on-air flags (sent in order); each is read back after a failure.
import { invoke, invokeOutlasting, DEFAULT_TIMEOUT_MS } from '../bridge.js';
import { log, errorText } from '../ui-kit.js';
import { read, update } from '../store.js';
import { activeSources, captureRefusal, selectedSource, sourceById } from '../selectors.js';
import {
  SOURCE_KINDS, CAPTURE_KINDS, BROWSER_PLACEHOLDER_URL, captureFamily, reorderedIds,
} from '../tables/source-kinds.js';
import {
  refreshScenes, ensureScene, clearSelection, selectOnly, invokeChangingScenes, readBackAfterFailure,
} from './scenes.js';
import { openingCamera, refreshDevices, surfaceCaptureBlocked } from './devices.js';

// The kind asked for, else the kind chosen in the add-source list, else a screen.
export function normalizeSourceKind(kindCandidate, chosen) {
  if (SOURCE_KINDS.includes(kindCandidate)) return kindCandidate;
  return chosen || 'screen';
}

// The presses on each source's flags not yet settled, by source id: the flags
// the last press wants, the presses made and the calls not yet answered, the
// tail of their chain.
const flagBursts = new Map();

function drawFlags(sourceId, flags) {
  const selected = read().selectedSourceId === sourceId;
  update(selected ? ['sources', 'routing'] : 'sources', (s) => {
    const record = sourceById(s, sourceId);
    if (!record) return;
    record.preview_enabled = flags.preview;
    record.on_air_enabled = flags.onAir;
  });
}

// A press on a source's preview or on-air flag shows at once. Each press is
// sent with both flags as it wants them, one call at a time in the order
// pressed (so the native side ends with the last press's flags), and once the
// last call of a burst has been answered the scenes are read back: what the
// native side holds is what shows, also after a refusal.
export async function toggleSourceActivation(sourceId, field) {
  const source = sourceById(read(), sourceId);
  if (!source) throw new Error('Source not found');
  let burst = flagBursts.get(sourceId);
  if (!burst) {
    burst = {
      wanted: { preview: Boolean(source.preview_enabled), onAir: Boolean(source.on_air_enabled) },
      presses: 0, unanswered: 0, tail: Promise.resolve(), settling: false,
    };
    flagBursts.set(sourceId, burst);
  }
  const flag = field === 'preview' ? 'preview' : 'onAir';
  const wanted = { ...burst.wanted, [flag]: !burst.wanted[flag] };
  burst.wanted = wanted;
  burst.presses += 1;
  burst.unanswered += 1;
  drawFlags(sourceId, wanted);
  // Each call waits for the one before it to be answered, also past its first limit: the
  // scenes are read back only once the native side has taken every press.
  const call = burst.tail.then(() => invokeOutlasting('set_source_activation',
    { sourceId, previewEnabled: wanted.preview, onAirEnabled: wanted.onAir }, DEFAULT_TIMEOUT_MS,
    () => log(`Source flags of ${sourceId}: no answer yet; still waiting for it`, 'warn')));
  burst.tail = call.catch(() => {});
  let refusal = null;
  try {
    await call;
  } catch (err) {
    refusal = err;
  }
  burst.unanswered -= 1;
  if (burst.unanswered === 0 && !burst.settling) await settleFlags(sourceId, burst);
  if (refusal) throw refusal;
}

// The scenes read back after a burst, again as long as presses came while
// they were read (until those are answered, their flags show again).
async function settleFlags(sourceId, burst) {
  burst.settling = true;
  for (;;) {
    const presses = burst.presses;
    try {
      await refreshScenes();
    } catch (err) {
      log(`Scenes not read back: ${errorText(err)}`, 'warn');
    }
    if (burst.presses === presses) break;
    drawFlags(sourceId, burst.wanted);
    await burst.tail;
  }
  burst.settling = false;
  flagBursts.delete(sourceId);
}

export async function removeSource(sourceId) {
  const sceneId = read().activeSceneId;
  if (sceneId === null) return;
  await readBackAfterFailure(() => invoke('remove_source', { sceneId, sourceId }));
  update('selection', (s) => {
    s.selectedSourceIds = s.selectedSourceIds.filter((id) => id !== sourceId);
    if (s.selectedSourceId === sourceId) {
      s.selectedSourceId = s.selectedSourceIds[0] || null;
      s.selectedSourceName = null;
      s.selectedSourceKind = null;
    }
  });
  await refreshScenes();
  log(`Source removed: ${sourceId}`, 'ok');
}

export async function applySourceOrder(sourceId, action) {
  const now = read();
  const sources = activeSources(now);
  const sceneId = now.activeSceneId;
  if (!sources.length || !sourceId || !sceneId) return;
  const orderedIds = reorderedIds(sources.map((s) => s.id), action, sourceId);
  if (!orderedIds) return;
  await readBackAfterFailure(() => invoke('reorder_sources', { sceneId, orderedIds }));
  update('sources', (s) => {
    const scene = s.scenes.find((x) => x.id === sceneId);
    if (!scene) return;
    const byId = new Map(scene.sources.map((x) => [x.id, x]));
    scene.sources = orderedIds.map((id) => byId.get(id)).filter(Boolean);
  });
  log(`Source order updated (${action}): ${sourceId}`, 'ok');
}

// `chosen` is the kind of the add-source list, taken when `kindOverride` names none.
export async function addSource(kindOverride, chosen) {
  const kind = normalizeSourceKind(kindOverride, chosen);
  if (CAPTURE_KINDS.includes(kind)) await refreshDevices({ includeCaptureTargets: true });
  const refusal = captureRefusal(read(), kind);
  if (refusal) {
    if (refusal.blocked) await surfaceCaptureBlocked(refusal.blocked);
    else log(refusal.message, 'error');
    return;
  }
  const sceneId = await ensureScene();
  const name = `${kind.replace('_', ' ')} ${1 + Math.floor(Math.random() * 99)}`;
  const adding = () => invokeChangingScenes('add_source', { sceneId, kind, name }, `Adding ${name}`);
  const sourceId = await (kind === 'camera' ? openingCamera(adding) : adding());
  await configureNewSource(sceneId, sourceId, kind);
  await refreshScenes();
  update('selection', (s) => selectOnly(s, sourceId, sourceId, kind));
  log(`Source added: ${name}`, 'ok');
}

export async function configureNewSource(sceneId, sourceId, kind) {
  const s = read();
  if (CAPTURE_KINDS.includes(kind)) {
    const family = captureFamily(kind);
    const target = (family === 'screen' ? s.screens : s.windows)[0];
    if (!target) return;
    try {
      await invokeChangingScenes('set_source_capture_target', { sceneId, sourceId, targetId: target.id },
        'The new source\'s capture target');
    } catch (err) {
      await rollbackNewSource(sceneId, sourceId);
      await surfaceCaptureBlocked(family, err);
      throw err;
    }
  } else if (kind === 'camera') {
    if (s.cameras.length) {
      await openingCamera(() => invoke('set_source_camera_device', { sceneId, sourceId, deviceId: s.cameras[0].id }));
    }
  } else if (kind === 'browser') {
    await invokeChangingScenes('update_source_config', {
      sceneId, sourceId, config: { url: BROWSER_PLACEHOLDER_URL, width: 1280, height: 720 },
    }, 'The new source\'s configuration');
  }
}

export async function rollbackNewSource(sceneId, sourceId) {
  try {
    await invoke('remove_source', { sceneId, sourceId });
  } catch (err) {
    log(`Source rollback failed: ${errorText(err)}`, 'error');
  }
  await refreshScenes();
  update('selection', (s) => {
    if (s.selectedSourceId === sourceId) clearSelection(s);
  });
}

// `newName` is the text of the name field.
export async function renameSelectedSource(text) {
  const now = read();
  const source = selectedSource(now);
  if (!source || !now.activeSceneId) return;
  const newName = String(text ?? '').trim();
  if (!newName || newName === source.name) return;
  const sourceId = source.id;
  await readBackAfterFailure(() => invoke('rename_source', { sceneId: now.activeSceneId, sourceId, newName }));
  update('sources', (s) => {
    const record = sourceById(s, sourceId);
    if (record) record.name = newName;
    if (s.selectedSourceId === sourceId) s.selectedSourceName = newName;
  });
  log(`Source renamed to "${newName}"`, 'ok');
}
