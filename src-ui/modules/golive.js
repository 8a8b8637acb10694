// Go live, stream destination and output settings: the platform picker, the
// destination fields, the output quality, the settings round trip and the
// Go Live gate.
import { state, els, invoke, log } from './runtime.js';

export async function loadSettings() {
  const settings = await invoke('get_settings');
  const target = (settings && Array.isArray(settings.rtmp_targets) && settings.rtmp_targets[0]) || {};
  els.rtmpLabel.value = target.label || '';
  els.rtmpUrl.value = target.url || '';
  els.streamKey.value = target.stream_key || '';
  els.streamKeyVisible.value = target.stream_key || '';
  state.perfMode = settings && settings.performance_mode === true;
  state.chosenPreset = (settings && settings.chosen_preset) || null;
  const output = (settings && settings.output) || {};
  const h = output.height;
  const f = output.fps;
  state.outputPreset = h <= 720 ? 'low' : h <= 1080 && f <= 30 ? 'mid' : h <= 1080 ? 'high' : '4k';
  try {
    state.detectedEncoder = await invoke('detect_hw_encoder');
  } catch (err) {
    state.detectedEncoder = output.encoder || 'libx264';
  }
  renderOutputPanel();
  const recording = (settings && settings.recording) || {};
  els.recFormat.value = recording.format || 'mkv';
  els.recCrf.value = recording.quality_crf ?? 23;
  els.recOutputDir.value = recording.output_dir || '';
  const transition = (settings && settings.transition) || {};
  els.transitionKind.value = transition.kind || 'cut';
  els.transitionDuration.value = transition.duration_ms ?? 500;
  state.marlowix.botId = (settings && settings.marlowix_bot_id) || null;
  state.marlowix.overlayId = (settings && settings.marlowix_overlay_id) || null;
  els.marlowixBotId.value = state.marlowix.botId || '';
  els.marlowixOverlayId.value = state.marlowix.overlayId || '';
  log('Settings loaded', 'ok');
}

export function encoderLabel(name) {
  const n = String(name || '');
  if (n.includes('nvenc')) return 'NVIDIA NVENC (GPU)';
  if (n.includes('amf')) return 'AMD AMF (GPU)';
  if (n.includes('videotoolbox')) return 'Apple VideoToolbox (GPU)';
  if (n.includes('qsv')) return 'Intel QSV (GPU)';
  return 'x264 (CPU)';
}

export function renderOutputPanel() {
  const preset = state.outputPreset || 'mid';
  for (const button of document.querySelectorAll('.quality-btn')) {
    button.classList.toggle('active', button.dataset.q === preset);
  }
  els.outputInfo.textContent = `Encoder: ${encoderLabel(state.detectedEncoder)}`;
}

const STREAM_PLATFORMS = [
  { id: 'twitch', label: 'Twitch' }, { id: 'youtube', label: 'YouTube' }, { id: 'kick', label: 'Kick' },
  { id: 'tiktok', label: 'TikTok' }, { id: 'facebook', label: 'Facebook' }, { id: 'rumble', label: 'Rumble' },
  { id: 'tessaline', label: 'Tessaline' }, { id: 'corvane', label: 'Corvane' }, { id: 'quintara', label: 'Quintara' },
  { id: 'custom', label: 'Custom' },
];

export function initPlatformPicker() {
  if (!els.platformGrid) return;
  els.platformGrid.replaceChildren();
  for (const platform of STREAM_PLATFORMS) {
    const button = document.createElement('button');
    button.className = 'platform-btn';
    button.dataset.pid = platform.id;
    button.textContent = platform.label;
    els.platformGrid.append(button);
  }
}

export async function saveSettings() {}
export async function applyOutputQuality() {}
export async function goLive() {}
export async function stopLive() {}
export async function togglePerfMode() {}
export async function validateTarget() {}
export async function runDryRun() {}
