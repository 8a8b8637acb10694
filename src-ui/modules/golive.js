// Go live, stream destination and output settings: the platform picker, the
// destination fields, the output quality, the settings round trip and the
// Go Live gate.
import { state, els, invoke, log, guarded, show, hide, bind, errorText } from './runtime.js';
import {
  evaluateReadiness, renderReadiness, currentUxStreamSnapshot, fetchStreamStatusSafe, noteStreamStartRequested,
  noteStreamStopRequested,
} from './readiness.js';
import { restoreMarlowix } from './companion.js';
import { applyTransitionConfig, recordingFromFields, transitionFromFields } from './recording.js';

export const QUALITY_PRESETS = {
  low: { width: 1280, height: 720, fps: 30, video_bitrate: 3000, audio_bitrate: 128 },
  mid: { width: 1920, height: 1080, fps: 30, video_bitrate: 5000, audio_bitrate: 160 },
  high: { width: 1920, height: 1080, fps: 60, video_bitrate: 8000, audio_bitrate: 192 },
  '4k': { width: 3840, height: 2160, fps: 30, video_bitrate: 20000, audio_bitrate: 192 },
};

export const STREAM_PLATFORMS = [
  { id: 'twitch', label: 'Twitch', url: 'rtmps://live.twitch.tv/app', keyUrl: 'https://dashboard.twitch.tv/settings/stream', customUrl: false },
  { id: 'youtube', label: 'YouTube', url: 'rtmps://a.rtmps.youtube.com/live2', keyUrl: 'https://studio.youtube.com/channel/UC/livestreaming', customUrl: false },
  { id: 'kick', label: 'Kick', url: 'rtmps://fa723fc1b171.global-contribute.live-video.net/app', keyUrl: 'https://kick.com/dashboard/settings/stream', customUrl: false },
  { id: 'tiktok', label: 'TikTok', url: 'rtmps://push-rtmp-l1-va01.tiktokcdn.com/rtmp/', keyUrl: 'https://www.tiktok.com/studio/live', customUrl: false },
  { id: 'facebook', label: 'Facebook', url: 'rtmps://live-api-s.facebook.com:443/rtmp/', keyUrl: 'https://www.facebook.com/live/producer', customUrl: false },
  { id: 'rumble', label: 'Rumble', url: '', keyUrl: 'https://rumble.com/account/livestreaming', customUrl: true },
  { id: 'tessaline', label: 'Tessaline', url: '', keyUrl: 'https://tessaline.com/', customUrl: true },
  { id: 'corvane', label: 'Corvane', url: '', keyUrl: '', customUrl: true },
  { id: 'quintara', label: 'Quintara', url: '', keyUrl: '', customUrl: true },
  { id: 'custom', label: 'Custom', url: '', keyUrl: '', customUrl: true },
];

// The encoders that detect_hw_encoder can answer; anything else is no answer.
const KNOWN_ENCODERS = ['libx264', 'h264_nvenc', 'h264_amf', 'h264_videotoolbox', 'h264_qsv'];

const CONFIRM_CHECKS = 10;
const CONFIRM_WAIT_MS = 1000;
const DRY_RUN_TIMEOUT_MS = 25000;

const empty = (v) => v === undefined || v === null || v === '';
const absent = (v) => v === undefined || v === null;
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

function platformById(id) {
  return STREAM_PLATFORMS.find((p) => p.id === id) || null;
}

function redrawReadiness() {
  renderReadiness(currentUxStreamSnapshot());
}

// The stream key never reaches the log panel, the status line or a dialog:
// every text this part passes on goes through here first.
export function withoutStreamKey(text) {
  const msg = String(text);
  const keys = [els.streamKey?.value, els.streamKeyVisible?.value]
    .map((k) => String(k || '').trim().replace(/^\/+/, ''))
    .filter((k) => k.length >= 6);
  return keys.reduce((out, key) => out.split(key).join('***'), msg);
}

// Runs `fn`; a failure leaves with its text cleared of the key.
async function keyless(fn) {
  try {
    return await fn();
  } catch (err) {
    throw new Error(withoutStreamKey(errorText(err)));
  }
}

function setKeyHidden(hidden) {
  state.streamKeyHidden = hidden;
  if (els.streamKeyVisible) els.streamKeyVisible.type = hidden ? 'password' : 'text';
  if (els.btnToggleKeyVis) els.btnToggleKeyVis.textContent = hidden ? '👁' : '🙈';
}

// ---------------------------------------------------------------------------
// Platform picker and destination fields

export function initPlatformPicker() {
  if (!els.platformGrid) return;
  els.platformGrid.replaceChildren();
  for (const platform of STREAM_PLATFORMS) {
    const button = document.createElement('button');
    button.className = 'platform-btn';
    button.dataset.pid = platform.id;
    button.textContent = platform.label;
    button.addEventListener('click', () => selectPlatform(platform.id));
    els.platformGrid.append(button);
  }
  setKeyHidden(true);
  bind(els.btnToggleKeyVis, 'click', () => setKeyHidden(!state.streamKeyHidden));
  bind(els.btnSaveDest, 'click', guarded(saveDestination));
  bind(els.streamKeyVisible, 'input', syncStreamKeyFromVisible);
  bind(els.streamUrlVisible, 'input', syncStreamUrlFromVisible);
}

export function selectPlatform(platformId) {
  const platform = platformById(platformId);
  if (!platform) return;
  state.selectedPlatformId = platform.id;
  for (const button of els.platformGrid?.querySelectorAll('.platform-btn') || []) {
    button.classList.toggle('active', button.dataset.pid === platform.id);
  }
  show(els.streamDestConfig, 'flex');
  els.rtmpLabel.value = platform.label;
  if (platform.url) els.rtmpUrl.value = platform.url;
  if (platform.customUrl) {
    show(els.streamIngestRow, 'flex');
    els.streamUrlVisible.value = els.rtmpUrl.value;
  } else {
    hide(els.streamIngestRow);
  }
  if (platform.keyUrl) {
    els.streamGetKeyLink.href = platform.keyUrl;
    show(els.streamGetKeyLink, 'inline');
  } else {
    hide(els.streamGetKeyLink);
  }
  redrawReadiness();
}

export function syncStreamKeyFromVisible() {
  els.streamKey.value = els.streamKeyVisible.value;
  redrawReadiness();
}

export function syncStreamUrlFromVisible() {
  els.rtmpUrl.value = els.streamUrlVisible.value;
  redrawReadiness();
}

export async function saveDestination() {
  els.streamKey.value = els.streamKeyVisible.value;
  const platform = platformById(state.selectedPlatformId);
  els.rtmpUrl.value = platform && platform.url ? platform.url : els.streamUrlVisible.value;
  redrawReadiness();
  await saveSettings();
}

function currentTarget() {
  return { label: els.rtmpLabel.value || 'Primary', url: els.rtmpUrl.value, stream_key: els.streamKey.value };
}

// ---------------------------------------------------------------------------
// Settings round trip

export async function saveSettings() {
  await keyless(async () => {
    const current = await invoke('get_settings');
    const transition = transitionFromFields();
    const settings = {
      ...current,
      rtmp_targets: [{ ...currentTarget(), platform: state.selectedPlatformId || null }],
      recording: recordingFromFields(),
      transition,
    };
    await invoke('save_settings', { settings });
    await applyTransitionConfig(transition);
  });
  log('Settings saved', 'ok');
}

export function inferOutputPreset(output) {
  const h = output ? output.height : undefined;
  const f = output ? output.fps : undefined;
  if (typeof h === 'number' && h <= 720) return 'low';
  if (typeof h === 'number' && h <= 1080 && typeof f === 'number' && f <= 30) return 'mid';
  if (typeof h === 'number' && h <= 1080) return 'high';
  return '4k';
}

// The encoder the native side really runs: its detection answers only an
// encoder that passed a test encode. The page keeps (and saves) that answer
// alone; a save that fails does not change which encoder is used.
async function detectEncoder(settings) {
  const output = settings.output || {};
  let answer;
  try {
    answer = await invoke('detect_hw_encoder');
  } catch (err) {
    answer = null;
  }
  if (!KNOWN_ENCODERS.includes(answer)) {
    state.detectedEncoder = output.encoder || 'libx264';
    return;
  }
  state.detectedEncoder = answer;
  if (output.encoder === 'libx264' && answer !== 'libx264') {
    try {
      await invoke('save_settings', { settings: { ...settings, output: { ...output, encoder: answer } } });
      log(`Auto-selected encoder: ${answer}`, 'ok');
    } catch (err) {
      // the saved choice stays; the detected encoder is still the one that runs live
    }
  }
}

export async function loadSettings() {
  const settings = (await invoke('get_settings')) || {};
  const targets = Array.isArray(settings.rtmp_targets) ? settings.rtmp_targets : [];
  const target = targets[0] || {};
  els.rtmpLabel.value = empty(target.label) ? 'Primary' : target.label;
  els.rtmpUrl.value = empty(target.url) ? '' : target.url;
  els.streamKey.value = empty(target.stream_key) ? '' : target.stream_key;
  if (!empty(target.platform)) selectPlatform(target.platform);
  els.streamKeyVisible.value = els.streamKey.value;
  const platform = platformById(target.platform);
  if (platform && platform.customUrl) els.streamUrlVisible.value = empty(target.url) ? '' : target.url;

  state.perfMode = settings.performance_mode === true;
  state.chosenPreset = empty(settings.chosen_preset) ? null : settings.chosen_preset;
  state.outputPreset = inferOutputPreset(settings.output);
  await detectEncoder(settings);
  renderOutputPanel();

  const recording = settings.recording || {};
  const transition = settings.transition || {};
  els.recFormat.value = empty(recording.format) ? 'mkv' : recording.format;
  els.recCrf.value = absent(recording.quality_crf) ? 23 : recording.quality_crf;
  els.recOutputDir.value = empty(recording.output_dir) ? '' : recording.output_dir;
  els.transitionKind.value = empty(transition.kind) ? 'cut' : transition.kind;
  els.transitionDuration.value = absent(transition.duration_ms) ? 500 : transition.duration_ms;

  // The companion panel takes its stored ids (and its origin) and starts polling when one is set.
  restoreMarlowix(settings);
  log('Settings loaded', 'ok');
  redrawReadiness();
}

// ---------------------------------------------------------------------------
// Output quality

export function encoderLabel(name) {
  const n = String(name || '');
  if (n.includes('nvenc')) return 'NVIDIA NVENC (GPU)';
  if (n.includes('amf')) return 'AMD AMF (GPU)';
  if (n.includes('videotoolbox')) return 'Apple VideoToolbox (GPU)';
  if (n.includes('qsv')) return 'Intel QSV (GPU)';
  return 'Software x264 (CPU)';
}

export function renderOutputPanel() {
  const preset = state.outputPreset || 'mid';
  for (const button of document.querySelectorAll('.quality-btn[data-q]')) {
    button.classList.toggle('active', button.dataset.q === preset);
  }
  els.outputInfo.textContent = `Encoder: ${encoderLabel(state.detectedEncoder)}`;
}

export async function applyOutputQuality(preset) {
  if (!Object.prototype.hasOwnProperty.call(QUALITY_PRESETS, preset)) return;
  const values = QUALITY_PRESETS[preset];
  const settings = (await invoke('get_settings')) || {};
  await invoke('save_settings', { settings: { ...settings, output: { ...(settings.output || {}), ...values } } });
  state.outputPreset = preset;
  renderOutputPanel();
  log(`Quality: ${preset} — ${values.width}×${values.height} @${values.fps}fps, ${values.video_bitrate}kbps`, 'ok');
}

// ---------------------------------------------------------------------------
// Going live and ending the stream

// Frames that ffmpeg really wrote out count; the bitrate does not, since the
// status reports the saved bitrate for any live stream, sending or not.
export function confirmsOutboundFrames(status) {
  return Boolean(status && status.live === true && Number(status.frames_sent || 0) > 0);
}

export async function goLive() {
  const status = await fetchStreamStatusSafe();
  const readiness = evaluateReadiness(status);
  if (readiness.blockingItems.length) {
    renderReadiness(status);
    log('Go Live blocked until setup issues are fixed.', 'error');
    const lines = readiness.blockingItems.map((item) => `- ${item.label}: ${item.detail}`);
    window.alert(['Fix these before going live:', '', ...lines].join('\n'));
    return;
  }
  const cautions = readiness.warningItems.map((item) => `${item.label}: ${item.detail}`);
  if (readiness.health === 'degraded') cautions.push('Stream health is degraded. ORVEX is already in fallback mode.');
  else if (readiness.health === 'recovering') cautions.push('Stream health is recovering from a recent reconnect.');
  // The window's dialog answers through a promise, the browser's at once: both are awaited.
  if (cautions.length && !(await window.confirm(['Go Live with these cautions?', '', ...cautions].join('\n')))) return;

  const target = { ...currentTarget(), platform: state.selectedPlatformId || null };
  if (!target.url || !target.stream_key) throw new Error('RTMP URL and Stream Key are required');
  // The key leaves the screen before the picture goes out.
  setKeyHidden(true);
  noteStreamStartRequested();
  await keyless(() => invoke('start_stream', { target }));
  log(withoutStreamKey(`Stream started: ${target.url}`), 'ok');

  for (let check = 0; check < CONFIRM_CHECKS; check += 1) {
    await sleep(CONFIRM_WAIT_MS);
    if (confirmsOutboundFrames(await fetchStreamStatusSafe())) {
      log('Go Live confirmed: outbound frames detected.', 'ok');
      return;
    }
  }
  log('Go Live did not confirm outbound frames. Check stream key/URL and source permissions.', 'error');
  throw new Error('Go Live not confirmed: no outbound frames detected within 10s');
}

export async function stopLive() {
  noteStreamStopRequested();
  await invoke('stop_stream');
  log('Stream stopped', 'ok');
}

// ---------------------------------------------------------------------------
// Target checks and performance mode

export async function validateTarget() {
  const answer = await keyless(() => invoke('validate_stream_target', { target: currentTarget() }));
  const text = withoutStreamKey(answer);
  els.streamTestResult.value = text;
  log(`Target validation: ${text}`, 'ok');
}

export async function runDryRun() {
  els.streamTestResult.value = 'Running 10s dry run...';
  const answer = await keyless(() => invoke('stream_dry_run', { target: currentTarget() }, DRY_RUN_TIMEOUT_MS));
  const text = withoutStreamKey(answer);
  els.streamTestResult.value = text;
  log(text, 'ok');
}

export async function togglePerfMode() {
  state.perfMode = !state.perfMode;
  await invoke('set_performance_mode', { enabled: state.perfMode });
  log(`Performance mode: ${state.perfMode ? 'ON' : 'OFF'}`, 'ok');
}
