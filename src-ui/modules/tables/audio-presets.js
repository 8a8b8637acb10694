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

// The preset whose five values a source's audio holds (its `audio` record),
// so that the inspector shows the preset that is stored; null when the values
// are no preset's (set one by one). A source whose audio was never set is on
// the default preset.
export function presetKeyOf(audio) {
  const filters = (audio && audio.filters) || {};
  const held = {
    gainDb: Number(audio?.gain_db ?? 0),
    syncOffsetMs: Number(audio?.sync_offset_ms ?? 0),
    compressor: filters.compressor === true,
    limiter: filters.limiter === true,
    noiseGateDb: Number(filters.noise_gate_db ?? DEFAULT_NOISE_GATE_DB),
  };
  const near = (a, b) => Math.abs(a - b) < 1e-3;
  const same = (row) => near(row.gainDb, held.gainDb) && near(row.syncOffsetMs, held.syncOffsetMs)
    && row.compressor === held.compressor && row.limiter === held.limiter && near(row.noiseGateDb, held.noiseGateDb);
  for (const [key, row] of Object.entries(audioPresets)) if (same(row)) return key;
  return same(UNSET_AUDIO) ? 'default' : null;
}

// The audio values of a source as the native side creates it.
const UNSET_AUDIO = { gainDb: 0, syncOffsetMs: 0, compressor: false, limiter: false, noiseGateDb: -45 };
