// Audio block view: the inspector's block for an audio input (gain, sync
// offset, compressor, limiter, noise gate, mute and monitor), the camera's AI
// buttons, the level meter, and the texts of the block's fields.
import { els } from '../ui-kit.js';
import { backgroundBlurOn, selectedSource } from '../selectors.js';
import { clamp } from '../tables/math.js';
import { DEFAULT_NOISE_GATE_DB, AUTO_FRAMING_UNAVAILABLE } from '../tables/audio-presets.js';

export function renderAiControls(s) {
  const source = selectedSource(s);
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

// The audio block of the selected source (and the AI buttons of any).
export function renderAudioControls(s) {
  renderAiControls(s);
  const source = selectedSource(s);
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
// The block's field texts

export const chosenPreset = () => els.audioPreset.value;
export const gainText = () => els.audioGain.value;
export const syncOffsetText = () => els.audioSyncOffset.value;
export const noiseGateText = () => els.audioNoiseGate.value;
export const readFilterBoxes = () => ({ compressor: els.audioCompressor.checked, limiter: els.audioLimiter.checked });
