// Audio controls and level meter: the per-source audio settings and the
// meter that follows the level events.
import { els, clamp } from './runtime.js';
import { audioPresets as sharedPresets } from './config.js';

export const audioPresets = { ...sharedPresets };

export function showLevels(entry) {
  const rms = clamp(Number(entry.rms_normalized) || 0, 0, 1);
  const peak = clamp(Number(entry.peak_normalized) || 0, 0, 1);
  els.vuFill.style.width = `${(rms * 100).toFixed(1)}%`;
  els.vuPeak.style.left = `${(peak * 100).toFixed(1)}%`;
  const db = Number(entry.rms_dbfs);
  els.vuLabel.textContent = Number.isFinite(db) && db > -60 ? `${db.toFixed(1)} dBFS` : '-∞ dBFS';
}

export function showNoMic() {
  els.vuFill.style.width = '0%';
  els.vuPeak.style.left = '0%';
  els.vuLabel.textContent = 'No Mic';
}

export async function applyAudioPreset() {}
export async function applyAudioGain() {}
export async function applyAudioSyncOffset() {}
export async function applyAudioFilters() {}
export async function applyAudioNoiseGate() {}
export async function toggleAudioMute() {}
export async function toggleAudioMonitor() {}
export async function applyBackground() {}
export async function toggleFraming() {}
