// Audio actions of an audio input (preset, gain, sync offset, compressor,
// limiter, noise gate, mute and monitor) and the camera's AI buttons. The
// values come from the audio block's fields, read by the caller. A preset is
// one set_source_audio_preset call, so a live stream restarts once.
import { invoke } from '../bridge.js';
import { log } from '../ui-kit.js';
import { read, update } from '../store.js';
import { backgroundBlurOn, selectedSource, sourceById } from '../selectors.js';
import { audioPresets, DEFAULT_NOISE_GATE_DB, AUTO_FRAMING_UNAVAILABLE } from '../tables/audio-presets.js';
import { readBackAfterFailure } from './scenes.js';

// One change of a source's stored audio; after a failure the scenes are read back.
const change = (cmd, args) => readBackAfterFailure(() => invoke(cmd, args));

function selectedAudioSource() {
  const source = selectedSource(read());
  if (!source || source.kind !== 'audio_input') throw new Error('Select an audio source first');
  return source;
}

function audioSourceById(sourceId) {
  const source = sourceById(read(), sourceId);
  if (!source || source.kind !== 'audio_input') throw new Error('Select an audio source');
  return source;
}

// Patches the page's copy of the source's audio; `withList` redraws the source list too.
function patchAudio(sourceId, fields, filterFields = null, { withList = false } = {}) {
  update(withList ? ['sources', 'inspector'] : 'inspector', (s) => {
    const source = sourceById(s, sourceId);
    if (!source) return;
    const audio = { ...(source.audio || {}), ...fields };
    if (filterFields) audio.filters = { ...((source.audio && source.audio.filters) || {}), ...filterFields };
    source.audio = audio;
  });
}

function fieldNumber(value, fallback) {
  const text = String(value ?? '').trim();
  return text === '' ? fallback : Number(text);
}

const onOff = (on) => (on ? 'ON' : 'OFF');

// The five values of a preset go in one command, so that a live stream
// restarts once for the whole preset.
export async function applyAudioPreset(presetKey) {
  selectedAudioSource();
  const key = presetKey || 'default';
  const row = audioPresets[key] || audioPresets.default;
  const sourceId = read().selectedSourceId;
  await change('set_source_audio_preset', {
    sourceId,
    gainDb: row.gainDb,
    syncOffsetMs: row.syncOffsetMs,
    compressor: row.compressor,
    limiter: row.limiter,
    noiseGateDb: row.noiseGateDb,
  });
  patchAudio(sourceId, { gain_db: row.gainDb, sync_offset_ms: row.syncOffsetMs },
    { compressor: row.compressor, limiter: row.limiter, noise_gate_db: row.noiseGateDb }, { withList: true });
  log(`Audio preset applied: ${key}`, 'ok');
}

export async function applyAudioGain(text) {
  selectedAudioSource();
  const sourceId = read().selectedSourceId;
  const gainDb = fieldNumber(text, 0);
  await change('set_source_audio_gain', { sourceId, gainDb });
  patchAudio(sourceId, { gain_db: gainDb }, null, { withList: true });
  log(`Audio gain applied: ${gainDb.toFixed(1)} dB`, 'ok');
}

export async function applyAudioSyncOffset(text) {
  selectedAudioSource();
  const sourceId = read().selectedSourceId;
  const syncOffsetMs = fieldNumber(text, 0);
  await change('set_source_audio_sync_offset', { sourceId, syncOffsetMs });
  patchAudio(sourceId, { sync_offset_ms: syncOffsetMs });
  log(`Audio sync offset applied: ${syncOffsetMs} ms`, 'ok');
}

// {compressor, limiter}: the two boxes.
export async function applyAudioFilters({ compressor, limiter }) {
  selectedAudioSource();
  const sourceId = read().selectedSourceId;
  await change('set_source_audio_compressor', { sourceId, enabled: compressor });
  await change('set_source_audio_limiter', { sourceId, enabled: limiter });
  patchAudio(sourceId, {}, { compressor, limiter });
  log(`Audio filters applied: compressor=${onOff(compressor)}, limiter=${onOff(limiter)}`, 'ok');
}

export async function applyAudioNoiseGate(text) {
  selectedAudioSource();
  const sourceId = read().selectedSourceId;
  const thresholdDb = fieldNumber(text, DEFAULT_NOISE_GATE_DB);
  await change('set_source_audio_noise_gate', { sourceId, thresholdDb });
  patchAudio(sourceId, {}, { noise_gate_db: thresholdDb });
  log(`Audio noise gate applied: ${thresholdDb.toFixed(1)} dB`, 'ok');
}

async function toggleAudioFlag(sourceId, field, command, label) {
  const source = audioSourceById(sourceId);
  const on = !(source.audio && source.audio[field] === true);
  await change(command, { sourceId, [field]: on });
  patchAudio(sourceId, { [field]: on }, null, { withList: true });
  log(`${label}: ${onOff(on)}`, 'ok');
}

export async function toggleAudioMute(sourceId) {
  await toggleAudioFlag(sourceId, 'mute', 'set_source_audio_mute', 'Audio mute');
}

export async function toggleAudioMonitor(sourceId) {
  await toggleAudioFlag(sourceId, 'monitor', 'set_source_audio_monitor', 'Audio monitor');
}

// Switches the background blur of the source on or off; the native side
// stores the mode with the source, and the button shows it.
export async function applyBackground(sourceId) {
  const mode = backgroundBlurOn(sourceById(read(), sourceId)) ? '' : 'blur';
  await change('set_background_mode', { sourceId, mode });
  update('aiControls', (s) => {
    const source = sourceById(s, sourceId);
    if (source) source.ai_filters = { ...(source.ai_filters || {}), background_mode: mode };
  });
  log(mode ? 'Background blur enabled' : 'Background blur disabled', 'ok');
}

// The button is drawn unavailable; should anything still call this, it says
// so without asking the native side for what it always refuses.
export async function toggleFraming() {
  log(AUTO_FRAMING_UNAVAILABLE, 'warn');
}
