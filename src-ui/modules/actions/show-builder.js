// Show builder actions: the "Quick Start" dialog opened and closed, and a
// preset card applied, which builds one complete scene from the devices the
// machine has through the scene and source commands. The capture targets
// are listed at each opening (by a click or by itself); a preset replaces
// the studio's one scene while that scene is empty.
import { invoke } from '../bridge.js';
import { log, errorText } from '../ui-kit.js';
import { read, update, writeUnshown } from '../store.js';
import { builderShown } from '../selectors.js';
import { buildPresetPlan, storedOnlyNote } from '../tables/show-plans.js';
import { presetAudioValues } from '../tables/audio-presets.js';
import { refreshScenes, selectOnly } from './scenes.js';
import { refreshDevices } from './devices.js';
import { startPreview } from './canvas.js';

// The capture targets are listed each time the builder opens (by a click or
// by itself), since its cards warn by them: `builderTargetScan` is idle while
// it is closed, running during the listing and done until it closes again, so
// a listing that fails is not repeated before the next opening. Called on
// every redraw of the builder.
export function followBuilderOpening(s) {
  const shown = builderShown(s);
  if (!shown) {
    if (s.builderTargetScan === 'done') writeUnshown((x) => { x.builderTargetScan = 'idle'; });
    return;
  }
  if (s.builderTargetScan !== 'idle') return;
  writeUnshown((x) => { x.builderTargetScan = 'running'; });
  refreshDevices({ includeCaptureTargets: true })
    .catch((err) => log(`Capture targets: ${errorText(err)}`, 'error'))
    .finally(() => writeUnshown((x) => { x.builderTargetScan = 'done'; }));
}

export function toggleShowBuilder(force) {
  const open = force === undefined ? !builderShown(read()) : Boolean(force);
  update('builder', (s) => {
    s.showBuilder = open;
    s.builderDismissed = !open;
  });
}

export async function addPresetSource(sceneId, spec) {
  const sourceId = await invoke('add_source', { sceneId, kind: spec.kind, name: spec.name });
  if (spec.targetId) await invoke('set_source_capture_target', { sceneId, sourceId, targetId: spec.targetId });
  if (spec.deviceId) await invoke('set_source_camera_device', { sceneId, sourceId, deviceId: spec.deviceId });
  if (spec.audioDeviceId) await invoke('set_source_audio_device', { sourceId, deviceId: spec.audioDeviceId });
  if (spec.config) await invoke('update_source_config', { sceneId, sourceId, config: spec.config });
  if (spec.audioPreset) {
    const a = presetAudioValues(spec.audioPreset);
    await Promise.all([
      invoke('set_source_audio_gain', { sourceId, gainDb: a.gainDb }),
      invoke('set_source_audio_sync_offset', { sourceId, syncOffsetMs: a.syncOffsetMs }),
      invoke('set_source_audio_compressor', { sourceId, enabled: a.compressor }),
      invoke('set_source_audio_limiter', { sourceId, enabled: a.limiter }),
      invoke('set_source_audio_noise_gate', { sourceId, thresholdDb: a.noiseGateDb }),
    ]);
  }
  if (spec.transform && spec.kind !== 'audio_input') {
    await invoke('update_source_transform', { sceneId, sourceId, transform: spec.transform });
  }
  return sourceId;
}

// Deleted only while it is still empty; a failure leaves it beside the new scene.
async function dropEmptyScene(sceneId) {
  try {
    const scenes = await invoke('get_scenes');
    const scene = (Array.isArray(scenes) ? scenes : []).find((x) => x.id === sceneId);
    if (scene && !(scene.sources || []).length) await invoke('delete_scene', { sceneId });
  } catch (err) {
    log(`Could not remove the empty scene: ${errorText(err)}`, 'warn');
  }
}

async function rememberPreset(presetId) {
  try {
    const settings = await invoke('get_settings');
    await invoke('save_settings', { settings: { ...settings, chosen_preset: presetId } });
    update('builder', (s) => { s.chosenPreset = presetId; });
  } catch (err) {
    log(`Could not persist chosen preset: ${errorText(err)}`, 'error');
  }
}

// `previewWidth` is the preview area's width, for a preview this starts.
export async function applyShowPreset(presetId, previewWidth = 0) {
  if (read().applyingPreset) return;
  update('builder', (s) => { s.applyingPreset = true; });
  try {
    await refreshDevices({ includeCaptureTargets: true });
    const plan = buildPresetPlan(read(), presetId);
    // The studio's one scene, left empty, is the one this preset replaces.
    const before = read().scenes;
    const emptyFirst = before.length === 1 && !(before[0].sources || []).length ? before[0].id : null;
    const sceneId = await invoke('create_scene', { name: plan.sceneName });
    await invoke('set_active_scene', { sceneId });
    // The scenes are read once the sources are added, and drawn then.
    writeUnshown((s) => { s.activeSceneId = sceneId; });
    const created = [];
    for (const spec of plan.sources) created.push(await addPresetSource(sceneId, spec));
    if (emptyFirst) await dropEmptyScene(emptyFirst);
    await refreshScenes();
    update(['selection', 'builder'], (s) => {
      const scene = s.scenes.find((x) => x.id === sceneId);
      const listed = scene ? scene.sources || [] : [];
      const ours = listed.filter((x) => created.includes(x.id));
      const pick = ours.find((x) => x.kind !== 'audio_input') || ours[0] || null;
      selectOnly(s, pick ? pick.id : null);
      s.builderDismissed = true;
      s.showBuilder = false;
    });
    await rememberPreset(presetId);
    if (!read().previewOn) await startPreview(previewWidth);
    const stored = plan.sources.filter((x) => x.kind === 'text').map((x) => x.name);
    if (stored.length) log(storedOnlyNote(stored), 'warn');
    log(`Starter scene ready: ${plan.sceneName}`, 'ok');
  } finally {
    update('builder', (s) => { s.applyingPreset = false; });
  }
}
