// The named audio presets (the key is the value of the preset choice) and the
// audio block's defaults.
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

// The five values of a preset, by its key; an unknown key gives the default's.
export function presetAudioValues(key) {
  const row = audioPresets[key] || audioPresets.default;
  return {
    gainDb: row.gainDb, syncOffsetMs: row.syncOffsetMs, compressor: row.compressor, limiter: row.limiter,
    noiseGateDb: row.noiseGateDb,
  };
}
