// Audio controls and level meter: the audio block of the inspector for an
// audio input (preset, gain, mute, monitor and the offscreen sync offset,
// compressor, limiter and noise gate), the AI buttons of the camera block,
// and the level meter that follows the level events.
import { state, els, invoke, log, clamp } from './runtime.js';
import { activeSources, selectedSource, renderSources } from './scenes.js';
import { renderInspector } from './inspector.js';

// The named presets: the key is the value of the preset choice.
export const audioPresets = {
  default: { label: 'Default', gainDb: 0, syncOffsetMs: 0, compressor: false, limiter: false, noiseGateDb: -48 },
  voice_clean: { label: 'Voice Clean', gainDb: 4, syncOffsetMs: 0, compressor: true, limiter: true, noiseGateDb: -42 },
  broadcast_punch: {
    label: 'Broadcast Punch', gainDb: 6, syncOffsetMs: 0, compressor: true, limiter: true, noiseGateDb: -36,
  },
  game_audio: { label: 'Game Audio', gainDb: 0, syncOffsetMs: 0, compressor: false, limiter: true, noiseGateDb: -50 },
  low_latency: { label: 'Low Latency', gainDb: 2, syncOffsetMs: 0, compressor: true, limiter: false, noiseGateDb: -50 },
};

export const DEFAULT_NOISE_GATE_DB = -48;
// The pipeline has no auto framing yet: the button says so instead of failing.
export const AUTO_FRAMING_UNAVAILABLE = 'Auto framing not yet available in FFmpeg pipeline';

// ---------------------------------------------------------------------------
// Level meter

export function showLevels(entry) {
  const rms = clamp(Number(entry.rms_normalized) || 0, 0, 1);
  const peak = clamp(Number(entry.peak_normalized) || 0, 0, 1);
  els.vuFill.style.width = `${rms * 100}%`;
  els.vuPeak.style.left = `${peak * 100}%`;
  const db = Number(entry.rms_dbfs);
  els.vuLabel.textContent = Number.isFinite(db) ? `${db.toFixed(1)} dBFS` : '-∞ dBFS';
}

export function showNoMic() {
  els.vuFill.style.width = '0%';
  els.vuPeak.style.left = '0%';
  els.vuLabel.textContent = 'No Mic';
}

// ---------------------------------------------------------------------------
// Drawing from the page's copy (the inspector calls this for the source it draws)

export function renderAudioControls(source) {
  renderAiControls(source);
  if (!source || source.kind !== 'audio_input') return;
  const audio = source.audio || {};
  const filters = audio.filters || {};
  els.audioGain.value = String(audio.gain_db ?? 0);
  els.audioSyncOffset.value = String(audio.sync_offset_ms ?? 0);
  els.audioCompressor.checked = filters.compressor === true;
  els.audioLimiter.checked = filters.limiter === true;
  els.audioNoiseGate.value = String(filters.noise_gate_db ?? DEFAULT_NOISE_GATE_DB);
  els.btnToggleAudioMute.textContent = audio.mute === true ? 'Unmute' : 'Mute';
  els.btnToggleAudioMonitor.textContent = audio.monitor === true ? 'Mon Off' : 'Mon On';
}

function backgroundBlurOn(source) {
  return Boolean(source && source.ai_filters && source.ai_filters.background_mode);
}

function renderAiControls(source) {
  const blur = els.btnCamBgBlur;
  if (blur) {
    const on = backgroundBlurOn(source);
    blur.classList.toggle('active', on);
    blur.setAttribute('aria-pressed', String(on));
    blur.title = on ? 'Background blur is on: click to switch it off' : 'Blur the background';
  }
  const framing = els.btnCamFraming;
  if (framing) {
    framing.disabled = true;
    framing.title = AUTO_FRAMING_UNAVAILABLE;
  }
}

// ---------------------------------------------------------------------------
// Selection checks and the patch of the page's copy

function selectedAudioSource() {
  const source = selectedSource();
  if (!source || source.kind !== 'audio_input') throw new Error('Select an audio source first');
  return source;
}

function audioSourceById(sourceId) {
  const source = activeSources().find((s) => s.id === sourceId);
  if (!source || source.kind !== 'audio_input') throw new Error('Select an audio source');
  return source;
}

function patchAudio(source, fields, filterFields = null) {
  const audio = { ...(source.audio || {}), ...fields };
  if (filterFields) audio.filters = { ...((source.audio && source.audio.filters) || {}), ...filterFields };
  source.audio = audio;
}

function redraw(source, { sources = false } = {}) {
  if (sources) renderSources();
  renderInspector();
  renderAudioControls(source);
}

function fieldNumber(el, fallback) {
  const text = String(el.value ?? '').trim();
  return text === '' ? fallback : Number(text);
}

const onOff = (on) => (on ? 'ON' : 'OFF');

// ---------------------------------------------------------------------------
// Actions

// The five values of a preset go in one command, so that a live stream
// restarts once for the whole preset.
export async function applyAudioPreset() {
  const source = selectedAudioSource();
  const key = els.audioPreset.value || 'default';
  const row = audioPresets[key] || audioPresets.default;
  await invoke('set_source_audio_preset', {
    sourceId: state.selectedSourceId,
    gainDb: row.gainDb,
    syncOffsetMs: row.syncOffsetMs,
    compressor: row.compressor,
    limiter: row.limiter,
    noiseGateDb: row.noiseGateDb,
  });
  patchAudio(source, { gain_db: row.gainDb, sync_offset_ms: row.syncOffsetMs },
    { compressor: row.compressor, limiter: row.limiter, noise_gate_db: row.noiseGateDb });
  els.audioGain.value = String(row.gainDb);
  els.audioSyncOffset.value = String(row.syncOffsetMs);
  els.audioCompressor.checked = row.compressor;
  els.audioLimiter.checked = row.limiter;
  els.audioNoiseGate.value = String(row.noiseGateDb);
  redraw(source, { sources: true });
  log(`Audio preset applied: ${key}`, 'ok');
}

export async function applyAudioGain() {
  const source = selectedAudioSource();
  const gainDb = fieldNumber(els.audioGain, 0);
  await invoke('set_source_audio_gain', { sourceId: state.selectedSourceId, gainDb });
  patchAudio(source, { gain_db: gainDb });
  redraw(source, { sources: true });
  log(`Audio gain applied: ${gainDb.toFixed(1)} dB`, 'ok');
}

export async function applyAudioSyncOffset() {
  const source = selectedAudioSource();
  const syncOffsetMs = fieldNumber(els.audioSyncOffset, 0);
  await invoke('set_source_audio_sync_offset', { sourceId: state.selectedSourceId, syncOffsetMs });
  patchAudio(source, { sync_offset_ms: syncOffsetMs });
  redraw(source);
  log(`Audio sync offset applied: ${syncOffsetMs} ms`, 'ok');
}

export async function applyAudioFilters() {
  const source = selectedAudioSource();
  const compressor = els.audioCompressor.checked;
  const limiter = els.audioLimiter.checked;
  await invoke('set_source_audio_compressor', { sourceId: state.selectedSourceId, enabled: compressor });
  await invoke('set_source_audio_limiter', { sourceId: state.selectedSourceId, enabled: limiter });
  patchAudio(source, {}, { compressor, limiter });
  redraw(source);
  log(`Audio filters applied: compressor=${onOff(compressor)}, limiter=${onOff(limiter)}`, 'ok');
}

export async function applyAudioNoiseGate() {
  const source = selectedAudioSource();
  const thresholdDb = fieldNumber(els.audioNoiseGate, DEFAULT_NOISE_GATE_DB);
  await invoke('set_source_audio_noise_gate', { sourceId: state.selectedSourceId, thresholdDb });
  patchAudio(source, {}, { noise_gate_db: thresholdDb });
  redraw(source);
  log(`Audio noise gate applied: ${thresholdDb.toFixed(1)} dB`, 'ok');
}

async function toggleAudioFlag(sourceId, field, command, label) {
  const source = audioSourceById(sourceId);
  const on = !(source.audio && source.audio[field] === true);
  await invoke(command, { sourceId, [field]: on });
  patchAudio(source, { [field]: on });
  redraw(source, { sources: true });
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
  const source = activeSources().find((s) => s.id === sourceId) || null;
  const mode = backgroundBlurOn(source) ? '' : 'blur';
  await invoke('set_background_mode', { sourceId, mode });
  if (source) source.ai_filters = { ...(source.ai_filters || {}), background_mode: mode };
  renderAiControls(source);
  log(mode ? 'Background blur enabled' : 'Background blur disabled', 'ok');
}

// The button is drawn unavailable; should anything still call this, it says
// so without asking the native side for what it always refuses.
export async function toggleFraming() {
  log(AUTO_FRAMING_UNAVAILABLE, 'warn');
}
