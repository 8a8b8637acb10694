// Audio block view: the inspector's block for an audio input (gain, sync
// offset, compressor, limiter, noise gate, mute and monitor), the camera's AI
// buttons, the level meter, and the texts of the block's fields. The meter's
// fill and peak mark move by transforms and its label sits in a fixed,
// contained box, each written only when what it shows changes, so a level
// costs no layout.
import { els } from '../ui-kit.js';
import { backgroundBlurOn, selectedSource } from '../selectors.js';
import { clamp } from '../tables/math.js';
import { DEFAULT_NOISE_GATE_DB, AUTO_FRAMING_UNAVAILABLE, presetKeyOf } from '../tables/audio-presets.js';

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
  showPreset(presetKeyOf(audio));
  els.audioGain.value = String(audio.gain_db ?? 0);
  els.audioSyncOffset.value = String(audio.sync_offset_ms ?? 0);
  els.audioCompressor.checked = filters.compressor === true;
  els.audioLimiter.checked = filters.limiter === true;
  els.audioNoiseGate.value = String(filters.noise_gate_db ?? DEFAULT_NOISE_GATE_DB);
  els.btnToggleAudioMute.textContent = audio.mute === true ? 'Unmute' : 'Mute';
  els.btnToggleAudioMonitor.textContent = audio.monitor === true ? 'Mon Off' : 'Mon On';
}

// The stored preset in the choice list; values that are no preset's show
// "Custom", an entry that cannot be chosen, present only then.
function showPreset(key) {
  const select = els.audioPreset;
  let custom = select.querySelector('option[data-custom]');
  if (key) {
    custom?.remove();
    select.value = key;
    return;
  }
  if (!custom) {
    custom = new Option('Custom', '');
    custom.dataset.custom = '';
    custom.disabled = true;
    select.append(custom);
  }
  custom.selected = true;
}

// ---------------------------------------------------------------------------
// Level meter
//
// The fill is scaled and the peak mark moved by transforms, so a level needs
// no layout; a part is written only when what it shows changes (a meter at
// silence writes nothing).

const shown = { fill: null, peak: null, label: null };

function drawMeter(fill, peak, label) {
  if (fill !== shown.fill) {
    els.vuFill.style.transform = `scaleX(${fill})`;
    shown.fill = fill;
  }
  if (peak !== shown.peak) {
    els.vuPeak.style.transform = `translateX(${peak * 100}%)`;
    shown.peak = peak;
  }
  if (label !== shown.label) {
    els.vuLabel.textContent = label;
    shown.label = label;
  }
}

// Fractions kept to 1/1000 of the track: finer steps are not drawn.
const step = (fraction) => Math.round(clamp(Number(fraction) || 0, 0, 1) * 1000) / 1000;

export function showLevels(entry) {
  const db = Number(entry.rms_dbfs);
  drawMeter(step(entry.rms_normalized), step(entry.peak_normalized),
    Number.isFinite(db) ? `${db.toFixed(1)} dBFS` : '-∞ dBFS');
}

export function showNoMic() {
  drawMeter(0, 0, 'No Mic');
}

// ---------------------------------------------------------------------------
// The block's field texts

export const chosenPreset = () => els.audioPreset.value;
export const gainText = () => els.audioGain.value;
export const syncOffsetText = () => els.audioSyncOffset.value;
export const noiseGateText = () => els.audioNoiseGate.value;
export const readFilterBoxes = () => ({ compressor: els.audioCompressor.checked, limiter: els.audioLimiter.checked });
