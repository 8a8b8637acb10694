// ORVEX Studio page: the shared page state, the element registry, the bridge
// to the native side, the start-up sequence and the wiring of every control,
// key and native event. Feature code calls the native commands only through
// `invoke` and shows outside text only as text.

// ---------------------------------------------------------------------------
// Page state

const state = {
  scenes: [],
  activeSceneId: null,
  selectedSourceId: null,
  selectedSourceIds: [],
  selectedSourceName: null,
  selectedSourceKind: null,
  screens: [],
  windows: [],
  cameras: [],
  audioInputs: [],
  audioOutputs: [],
  streamLive: false,
  previewOn: false,
  perfMode: false,
  showBuilder: false,
  builderDismissed: false,
  applyingPreset: false,
  lastDroppedFrames: 0,
  lastStatsAt: Date.now(),
  switchingScene: false,
  profiler: { emaFps: 0, emaEncodeMs: 0, emaCpu: 0 },
  incidentTimeline: [],
  lastHealth: 'offline',
  lastReconnectCount: 0,
  lastAutoDiagAt: 0,
  noSourceIncidentFired: false,
  viewportDrag: null,
  transformCommitTimer: null,
  capturePermissionDenied: { screen: false, window: false },
  captureReadiness: { screen: null, window: null },
  captureTargetsScanned: false,
  chosenPreset: null,
  recording: false,
  recordingPath: null,
  recordingStart: null,
  studioMode: false,
  studioPreviewSceneId: null,
  selectedFilterId: null,
  hotkeyListeningAction: null,
  aiSidecar: { configured: false, available: false, custom_args: false, executable: null },
  marlowix: {
    botId: null, overlayId: null, chatPollTimer: null, alertPollTimer: null,
    alertShowing: false, seenChatIds: new Set(), configOpen: false,
  },
  selectedPlatformId: null,
  streamKeyHidden: true,
  previewFrameCount: 0,
  rightTab: 'output',
};

// ---------------------------------------------------------------------------
// Element registry: every element with an id, once; the peak marker besides,
// so that level updates never search the document.

const els = {};
for (const el of document.querySelectorAll('[id]')) els[el.id] = el;
els.vuPeak = document.querySelector('.vu-peak');

const VIEWPORT_GRID_STEP = 0.02;
const DEFAULT_TIMEOUT_MS = 10000;
const STATS_TIMEOUT_MS = 4000;
const LOG_ROWS = 80;

// ---------------------------------------------------------------------------
// Small shared helpers

function clamp(v, min, max) {
  return Math.max(min, Math.min(max, v));
}

// Every outside text that must go into markup passes through here; the
// apostrophe is escaped too, so the result is safe inside either kind of
// attribute quote. Prefer textContent wherever markup is not needed.
function escapeHtml(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function errorText(err) {
  if (err && typeof err === 'object' && 'message' in err && err.message) return err.message;
  return String(err);
}

// ---------------------------------------------------------------------------
// Bridge to the native side

function shellInterface() {
  return window.__ORVEX__;
}

function getInvoke() {
  const api = shellInterface();
  if (api && api.core && typeof api.core.invoke === 'function') return api.core.invoke;
  if (api && typeof api.invoke === 'function') return api.invoke;
  const internals = window.__ORVEX_INTERNALS__;
  if (internals && typeof internals.invoke === 'function') return internals.invoke;
  return (cmd) => Promise.reject(new Error(`ORVEX shell command bridge unavailable (command ${cmd})`));
}

function getListen() {
  const api = shellInterface();
  if (api && api.event && typeof api.event.listen === 'function') {
    return (event, handler) => api.event.listen.call(api.event, event, handler);
  }
  const internals = window.__ORVEX_INTERNALS__;
  if (internals && typeof internals.listen === 'function') {
    return (event, handler) => internals.listen.call(internals, event, handler);
  }
  return null;
}

function invoke(cmd, args = {}, timeoutMs = DEFAULT_TIMEOUT_MS) {
  const call = getInvoke();
  const timeout = new Promise((_, reject) => {
    setTimeout(() => reject(new Error(`Command timed out: ${cmd}`)), timeoutMs);
  });
  const answer = Promise.resolve().then(() => call(cmd, args));
  answer.catch(() => {});  // an answer after the time-out is dropped
  return Promise.race([answer, timeout]);
}

// ---------------------------------------------------------------------------
// Log panel and status line

function log(msg, level = 'info') {
  const panel = els.logs;
  if (!panel) return;
  const row = document.createElement('div');
  row.className = level === 'error' ? 'log err' : level === 'ok' ? 'log ok' : 'log';
  row.dataset.level = level;
  row.textContent = `[${new Date().toLocaleTimeString()}] ${msg}`;
  panel.insertBefore(row, panel.firstChild);
  while (panel.childElementCount > LOG_ROWS) panel.lastElementChild.remove();
}

// The last error stays in the status line until the user acts again; status
// texts that arrive meanwhile (polls, events) are kept and shown after it.
const statusLine = { text: els.statusText ? els.statusText.textContent : '', live: false, error: null };

function renderStatus() {
  if (!els.statusText) return;
  const showing = statusLine.error;
  els.statusText.textContent = showing ? showing.text : statusLine.text;
  els.statusText.classList.toggle('status-error', Boolean(showing));
  if (els.liveDot) els.liveDot.classList.toggle('live', showing ? false : statusLine.live);
}

function setStatus(text, live = false) {
  statusLine.text = text;
  statusLine.live = Boolean(live);
  renderStatus();
}

function showError(text) {
  statusLine.error = { text };
  renderStatus();
}

function clearShownError() {
  if (!statusLine.error) return;
  statusLine.error = null;
  renderStatus();
}

function guarded(fn) {
  return async (...args) => {
    try {
      await fn(...args);
    } catch (err) {
      const text = errorText(err);
      log(text, 'error');
      setStatus('Error', false);
      showError(`Error: ${text}`);
    }
  };
}

// ---------------------------------------------------------------------------
// Shown / hidden by display

function show(el, display = 'block') {
  if (!el) return;
  el.classList.remove('hidden');
  el.style.display = display;
}

function hide(el) {
  if (el) el.style.display = 'none';
}

// ---------------------------------------------------------------------------
// Right panel tabs, brand logo

function switchRightTab(tab) {
  state.rightTab = tab;
  const output = tab === 'output';
  els.tabBtnOutput?.classList.toggle('active', output);
  els.tabBtnSource?.classList.toggle('active', !output);
  if (output) {
    show(els.tabPaneOutput, 'flex');
    hide(els.tabPaneSource);
  } else {
    show(els.tabPaneSource, 'flex');
    hide(els.tabPaneOutput);
  }
}

const LOGO_ADDRESSES = [
  './orvexLogo.png', './src-ui/orvexLogo.png', './assets/orvexLogo.png', './logoOrvex.png', './assets/logoOrvex.png',
];

function loadsAsImage(address) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = address;
  });
}

async function initBrandLogo() {
  for (const address of LOGO_ADDRESSES) {
    if (await loadsAsImage(address)) {
      els.brandLogo.src = address;
      show(els.brandLogo);
      hide(els.brandDot);
      log(`Logo loaded: ${address}`, 'ok');
      return;
    }
  }
  hide(els.brandLogo);
  show(els.brandDot);
}

// ---------------------------------------------------------------------------
// Scenes (the page's copy; drawing of chips and cards)

const activeScene = () => state.scenes.find((s) => s.id === state.activeSceneId) || null;
const activeSources = () => (activeScene() ? activeScene().sources || [] : []);
const selectedSource = () => activeSources().find((s) => s.id === state.selectedSourceId) || null;

async function refreshScenes() {
  const scenes = await invoke('get_scenes');
  state.scenes = Array.isArray(scenes) ? scenes : [];
  if (!state.scenes.some((s) => s.id === state.activeSceneId)) {
    state.activeSceneId = state.scenes.length ? state.scenes[0].id : null;
  }
  const ids = new Set(activeSources().map((s) => s.id));
  state.selectedSourceIds = state.selectedSourceIds.filter((id) => ids.has(id));
  if (!ids.has(state.selectedSourceId)) state.selectedSourceId = state.selectedSourceIds[0] || null;
  renderScenes();
  renderSources();
  refreshExperienceUi({ live: state.streamLive, health: state.lastHealth });
}

function renderScenes() {
  const bar = els.sceneBar;
  bar.replaceChildren();
  state.scenes.forEach((scene, index) => {
    const chip = document.createElement('div');
    chip.className = scene.id === state.activeSceneId ? 'scene-chip active' : 'scene-chip';
    chip.dataset.id = scene.id;
    const name = document.createElement('span');
    name.textContent = scene.name;
    chip.append(name);
    if (index < 9) {
      const key = document.createElement('span');
      key.className = 'scene-chip-key';
      key.textContent = `F${index + 1}`;
      chip.append(key);
    }
    bar.append(chip);
  });
  const current = activeScene();
  els.activeScenePill.textContent = current ? current.name : 'No Scene';
  if (state.scenes.length) hide(els.emptyStatePrompt);
  else show(els.emptyStatePrompt, 'flex');
}

function renderSources() {
  const list = els.sourceList;
  list.replaceChildren();
  const sources = activeSources();
  if (!sources.length) {
    const hint = document.createElement('div');
    hint.className = 'source-empty-hint';
    hint.textContent = 'No sources yet';
    list.append(hint);
  }
  for (const source of sources) {
    const card = document.createElement('div');
    card.className = state.selectedSourceIds.includes(source.id) ? 'card active' : 'card';
    card.dataset.srcId = source.id;
    const row = document.createElement('div');
    row.className = 'row';
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = source.name;
    const meta = document.createElement('span');
    meta.className = 'meta';
    meta.textContent = source.kind;
    row.append(name, meta);
    card.append(row);
    list.append(card);
  }
  els.selectedSourceName.value = state.selectedSourceName || 'None';
}

function selectSource(sourceId, { additive = false, toggle = false } = {}) {
  const source = activeSources().find((s) => s.id === sourceId);
  if (!source) return;
  if (toggle && state.selectedSourceIds.includes(sourceId)) {
    state.selectedSourceIds = state.selectedSourceIds.filter((id) => id !== sourceId);
  } else if (additive || toggle) {
    state.selectedSourceIds = [...state.selectedSourceIds.filter((id) => id !== sourceId), sourceId];
  } else {
    state.selectedSourceIds = [sourceId];
  }
  const primary = activeSources().find((s) => s.id === state.selectedSourceIds[0]) || null;
  state.selectedSourceId = primary ? primary.id : null;
  state.selectedSourceName = primary ? primary.name : null;
  state.selectedSourceKind = primary ? primary.kind : null;
  renderSources();
  if (primary) switchRightTab('source');
}

async function setActiveScene(sceneId) {
  if (state.switchingScene || sceneId === state.activeSceneId) return;
  state.switchingScene = true;
  const previous = state.activeSceneId;
  state.activeSceneId = sceneId;
  state.selectedSourceId = null;
  state.selectedSourceIds = [];
  state.selectedSourceName = null;
  state.selectedSourceKind = null;
  renderScenes();
  renderSources();
  try {
    await invoke('set_active_scene', { sceneId });
    log(`Scene active: ${sceneId}`, 'ok');
  } catch (err) {
    state.activeSceneId = previous;
    renderScenes();
    renderSources();
    throw err;
  } finally {
    state.switchingScene = false;
  }
}

async function addScene() {
  const id = await invoke('create_scene', { name: `Scene ${state.scenes.length + 1}` });
  state.activeSceneId = id;
  await refreshScenes();
  await invoke('set_active_scene', { sceneId: id });
  log(`Scene created: ${id}`, 'ok');
}

// Until the source list's own actions are built, a digit only records the wish.
async function toggleSourceActivation(sourceId, field) {
  const source = activeSources().find((s) => s.id === sourceId);
  if (!source) return;
  const onAir = field === 'air' ? !source.on_air_enabled : source.on_air_enabled;
  const preview = field === 'preview' ? !source.preview_enabled : source.preview_enabled;
  await invoke('set_source_activation', { sourceId, previewEnabled: preview, onAirEnabled: onAir });
  source.on_air_enabled = onAir;
  source.preview_enabled = preview;
  renderSources();
}

async function applySourceOrder(sourceId, direction) {
  const sources = activeSources().slice();
  const from = sources.findIndex((s) => s.id === sourceId);
  if (from < 0) return;
  const [moved] = sources.splice(from, 1);
  const to = {
    up: Math.min(sources.length, from + 1), down: Math.max(0, from - 1), front: sources.length, back: 0,
  }[direction];
  sources.splice(to ?? from, 0, moved);
  await invoke('reorder_sources', { sceneId: state.activeSceneId, orderedIds: sources.map((s) => s.id) });
  await refreshScenes();
}

// ---------------------------------------------------------------------------
// Canvas editor (the nudge; the rest of the editor comes with its own code)

function snapToGrid(v) {
  return Math.round(v / VIEWPORT_GRID_STEP) * VIEWPORT_GRID_STEP;
}

function nudgeSelectedSource(dx, dy) {
  const source = selectedSource();
  if (!source || !source.transform) return;
  const t = source.transform;
  t.x = clamp(snapToGrid(t.x + dx), 0, Math.max(0, 1 - t.width));
  t.y = clamp(snapToGrid(t.y + dy), 0, Math.max(0, 1 - t.height));
  scheduleTransformCommit(source);
}

function scheduleTransformCommit(source) {
  clearTimeout(state.transformCommitTimer);
  state.transformCommitTimer = setTimeout(() => {
    state.transformCommitTimer = null;
    invoke('update_source_transform', {
      sceneId: state.activeSceneId, sourceId: source.id, transform: source.transform,
    }).catch((err) => log(`Transform commit failed: ${errorText(err)}`, 'error'));
  }, 120);
}

function shouldIgnoreViewportHotkeys(target) {
  const el = target instanceof Element ? target : document.activeElement;
  if (!el) return false;
  if (el.isContentEditable) return true;
  return ['INPUT', 'TEXTAREA', 'SELECT', 'BUTTON'].includes(el.tagName);
}

// ---------------------------------------------------------------------------
// Preview

async function startPreview() {
  const address = await invoke('start_preview');
  state.previewOn = true;
  window.__orvexPreviewUrl = typeof address === 'string' ? address : null;
  refreshExperienceUi({ live: false, health: state.lastHealth || 'offline' });
}

async function stopPreview() {
  await invoke('stop_preview');
  state.previewOn = false;
  state.previewFrameCount = 0;
  window.__orvexPreviewUrl = null;
  hide(els.previewImage);
  show(els.previewPlaceholder, 'flex');
  refreshExperienceUi({ live: false, health: state.lastHealth || 'offline' });
}

// ---------------------------------------------------------------------------
// Level meter

function showLevels(entry) {
  const rms = clamp(Number(entry.rms_normalized) || 0, 0, 1);
  const peak = clamp(Number(entry.peak_normalized) || 0, 0, 1);
  els.vuFill.style.width = `${(rms * 100).toFixed(1)}%`;
  els.vuPeak.style.left = `${(peak * 100).toFixed(1)}%`;
  const db = Number(entry.rms_dbfs);
  els.vuLabel.textContent = Number.isFinite(db) && db > -60 ? `${db.toFixed(1)} dBFS` : '-∞ dBFS';
}

function showNoMic() {
  els.vuFill.style.width = '0%';
  els.vuPeak.style.left = '0%';
  els.vuLabel.textContent = 'No Mic';
}

// ---------------------------------------------------------------------------
// Settings, devices, diagnostics files, hotkeys, stats

async function loadSettings() {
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

function encoderLabel(name) {
  const n = String(name || '');
  if (n.includes('nvenc')) return 'NVIDIA NVENC (GPU)';
  if (n.includes('amf')) return 'AMD AMF (GPU)';
  if (n.includes('videotoolbox')) return 'Apple VideoToolbox (GPU)';
  if (n.includes('qsv')) return 'Intel QSV (GPU)';
  return 'x264 (CPU)';
}

function renderOutputPanel() {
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

function initPlatformPicker() {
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

async function listOrEmpty(cmd, label, failures) {
  try {
    const answer = await invoke(cmd);
    return Array.isArray(answer) ? answer : [];
  } catch (err) {
    failures.push(`${label}: ${typeof err === 'string' ? err : `Error: ${errorText(err)}`}`);
    return [];
  }
}

async function refreshDevices(options = {}) {
  const failures = [];
  const readiness = invoke('get_capture_readiness').then((r) => r, (err) => {
    failures.unshift(`Capture readiness: ${typeof err === 'string' ? err : `Error: ${errorText(err)}`}`);
    return null;
  });
  const [ready, cameras, inputs, outputs] = await Promise.all([
    readiness,
    listOrEmpty('list_cameras', 'Camera list', failures),
    listOrEmpty('list_audio_inputs', 'Audio input list', failures),
    listOrEmpty('list_audio_outputs', 'Audio output list', failures),
  ]);
  if (options.includeCaptureTargets) {
    const [screens, windows] = await Promise.all([
      listOrEmpty('list_screens', 'Screen list', failures),
      listOrEmpty('list_windows', 'Window list', failures),
    ]);
    state.screens = screens;
    state.windows = windows;
    state.captureTargetsScanned = true;
  }
  if (ready) state.captureReadiness = { screen: ready.screen || null, window: ready.window || null };
  state.cameras = cameras;
  state.audioInputs = inputs;
  state.audioOutputs = outputs;
  for (const line of failures) log(line, 'error');
  renderAudioOutputList();
  log(`Devices: ${state.screens.length} screens, ${state.windows.length} windows, ${state.cameras.length} cams, `
      + `${state.audioInputs.length} audio in, ${state.audioOutputs.length} audio out`, 'ok');
}

function renderAudioOutputList() {
  const list = els.audioOutputList;
  list.replaceChildren();
  if (!state.audioOutputs.length) {
    list.textContent = 'No output devices detected.';
    return;
  }
  for (const device of state.audioOutputs) {
    const row = document.createElement('div');
    row.textContent = `${device.name} — ${Number(device.sample_rate) / 1000} kHz · ${device.channels}ch`;
    list.append(row);
  }
}

async function loadDiagnosticsFiles() {
  const files = await invoke('list_stream_diagnostics_files');
  const select = els.diagFileSelect;
  select.replaceChildren();
  const paths = Array.isArray(files) ? files : [];
  if (!paths.length) select.append(new Option('No diagnostics files', ''));
  for (const path of paths) {
    const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    select.append(new Option(path.slice(cut + 1), path));
  }
}

async function loadHotkeys() {
  const bindings = await invoke('get_hotkeys');
  renderHotkeyTable(Array.isArray(bindings) ? bindings : []);
}

function renderHotkeyTable(bindings) {
  els.hotkeyRows.replaceChildren();
  for (const binding of bindings) {
    const row = document.createElement('tr');
    const action = document.createElement('td');
    action.textContent = binding.action;
    const key = document.createElement('td');
    key.className = 'hotkey-cell';
    key.dataset.action = binding.action;
    key.textContent = binding.accelerator;
    row.append(action, key);
    els.hotkeyRows.append(row);
  }
}

async function refreshStats() {
  let perf;
  let status;
  try {
    [perf, status] = await Promise.all([
      invoke('get_perf_metrics', {}, STATS_TIMEOUT_MS),
      invoke('get_stream_status', {}, STATS_TIMEOUT_MS),
    ]);
  } catch (err) {
    log(`Stats poll failed: ${errorText(err)}`, 'error');
    return;
  }
  renderMetrics(perf || {}, status || {});
}

function renderMetrics(perf, status) {
  const fixed = (v, d) => (typeof v === 'number' ? v.toFixed(d) : '--');
  els.miniStats.textContent = `CPU ${fixed(perf.cpu_percent, 1)}% | RAM ${fixed(perf.ram_mb, 0)} MB | `
    + `FPS ${fixed(perf.fps, 0)} | Dropped ${status.dropped_frames ?? '--'}`;
  state.streamLive = Boolean(status.live);
  state.lastHealth = status.health || 'offline';
  if (state.streamLive) setStatus(`Live (${state.lastHealth})`, true);
  else setStatus('Ready', false);
}

// ---------------------------------------------------------------------------
// Hooks of features whose code comes later: they do nothing yet.

function renderIncidentTimeline() {}
function refreshExperienceUi() {}
function renderRoutingOptions() {}
function updateRecordingTimer() {
  if (!state.recording || !state.recordingStart) return;
  const seconds = Math.floor((Date.now() - state.recordingStart) / 1000);
  els.recTimer.textContent = `${String(Math.floor(seconds / 60)).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`;
}
function handleHotkeyAction() {}
function toggleShowBuilder(open) {
  const showIt = open === undefined ? els.showBuilder.classList.contains('hidden') : Boolean(open);
  els.showBuilder.classList.toggle('hidden', !showIt);
  state.showBuilder = showIt;
  if (!showIt) state.builderDismissed = true;
}
async function openDiagnosticsModal() {
  els.diagModalOverlay.classList.add('open');
}

// ---------------------------------------------------------------------------
// Animation-frame flush layer

const flush = { audio: null, previewChanged: false, frameRequested: false };

function requestFlush() {
  if (flush.frameRequested) return;
  flush.frameRequested = true;
  requestAnimationFrame(runFlush);
}

function runFlush() {
  flush.frameRequested = false;
  if (flush.audio) {
    const entry = flush.audio;
    flush.audio = null;
    showLevels(entry);
  }
  if (flush.previewChanged && window.__orvexPreviewUrl) {
    flush.previewChanged = false;
    els.previewImage.src = `${window.__orvexPreviewUrl}?t=${Date.now()}`;
  }
}

function onPreviewFrame() {
  if (state.previewFrameCount === 0) {
    log('Preview: first frame received', 'ok');
    show(els.previewImage);
    hide(els.previewPlaceholder);
  }
  state.previewFrameCount += 1;
  flush.previewChanged = true;
  requestFlush();
}

function onAudioLevels(levels) {
  const map = levels || {};
  const entry = (state.selectedSourceId && map[state.selectedSourceId]) || map.__default__;
  if (!entry) {
    showNoMic();
    return;
  }
  flush.audio = entry;
  requestFlush();
}

// ---------------------------------------------------------------------------
// Wiring

function bind(el, event, handler) {
  if (el) el.addEventListener(event, handler);
}

function wireControls() {
  const g = guarded;
  bind(els.btnNewScene, 'click', g(addScene));
  bind(els.btnQuickStart, 'click', () => toggleShowBuilder());
  bind(els.btnEmptyStateStart, 'click', () => toggleShowBuilder(true));
  bind(els.btnHideBuilder, 'click', () => toggleShowBuilder(false));
  bind(els.btnStartPreview, 'click', g(startPreview));
  bind(els.btnStopPreview, 'click', g(stopPreview));
  bind(els.btnRefreshDevices, 'click', g(() => refreshDevices({ includeCaptureTargets: true })));
  bind(els.btnRefreshWindowList, 'click', g(async () => {
    try {
      const list = await invoke('list_windows');
      state.windows = Array.isArray(list) ? list : [];
    } catch (err) {
      state.windows = [];
    }
    renderRoutingOptions();
  }));
  bind(els.tabBtnSource, 'click', () => switchRightTab('source'));
  bind(els.tabBtnOutput, 'click', () => switchRightTab('output'));
  bind(els.btnStreamerMode, 'click', toggleStreamerMode);
  bind(els.btnDiag, 'click', openDiagnosticsModal);
  bind(els.diagRefreshBtn, 'click', openDiagnosticsModal);
  bind(els.diagModalClose, 'click', () => els.diagModalOverlay.classList.remove('open'));
  bind(els.diagModalOverlay, 'click', (e) => {
    if (e.target === els.diagModalOverlay) els.diagModalOverlay.classList.remove('open');
  });
  bind(els.btnLoadSettings, 'click', g(loadSettings));
  bind(els.btnLoadDiags, 'click', g(loadDiagnosticsFiles));
  bind(els.sceneBar, 'click', (e) => {
    const chip = e.target.closest('.scene-chip[data-id]');
    if (chip) g(setActiveScene)(chip.dataset.id);
  });
  bind(els.sourceList, 'click', (e) => {
    const card = e.target.closest('.card[data-src-id]');
    if (card) g(selectSource)(card.dataset.srcId, { additive: e.shiftKey, toggle: e.ctrlKey || e.metaKey });
  });
  bind(els.showBuilder, 'click', (e) => {
    if (e.target === els.showBuilder) toggleShowBuilder(false);
  });
}

function toggleStreamerMode() {
  const on = els.app.classList.toggle('streamer-mode');
  els.btnStreamerMode.textContent = on ? '⤡' : '⤢';
  els.btnStreamerMode.title = on ? 'Exit Streamer Mode' : 'Streamer Mode — hide panels';
}

function wireDisclosures() {
  document.addEventListener('click', (e) => {
    const toggle = e.target.closest('.insp-advanced-toggle');
    if (!toggle) return;
    const body = document.getElementById(toggle.dataset.target || '');
    if (!body) return;
    body.classList.toggle('open');
    toggle.classList.toggle('open', body.classList.contains('open'));
  });
}

const BRACKETS = { '[': ['down', false], ']': ['up', false], '{': ['back', true], '}': ['front', true] };

function onKeyDown(e) {
  if (!els.showBuilder.classList.contains('hidden') && e.key === 'Escape') {
    toggleShowBuilder(false);
    return;
  }
  const inField = shouldIgnoreViewportHotkeys(e.target);
  const plain = !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
  if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'n' && !inField) {
    e.preventDefault();
    guarded(addScene)();
    return;
  }
  const fkey = /^F([1-9][0-9]?)$/.exec(e.key);
  if (fkey && plain) {
    const scene = state.scenes[Number(fkey[1]) - 1];
    if (scene) {
      e.preventDefault();
      guarded(setActiveScene)(scene.id);
    }
    return;
  }
  if (inField) return;
  if (/^[1-9]$/.test(e.key) && plain) {
    const source = activeSources()[Number(e.key) - 1];
    if (source) {
      e.preventDefault();
      guarded(toggleSourceActivation)(source.id, 'air');
    }
    return;
  }
  if (e.key.startsWith('Arrow')) {
    const step = e.altKey ? VIEWPORT_GRID_STEP / 4 : e.shiftKey ? VIEWPORT_GRID_STEP * 10 : VIEWPORT_GRID_STEP;
    const move = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[e.key];
    if (move) {
      e.preventDefault();
      nudgeSelectedSource(move[0], move[1]);
    }
    return;
  }
  if (e.key in BRACKETS && state.selectedSourceId) {
    let [direction] = BRACKETS[e.key];
    if (e.shiftKey && (e.key === '[' || e.key === ']')) direction = e.key === '[' ? 'back' : 'front';
    e.preventDefault();
    guarded(applySourceOrder)(state.selectedSourceId, direction);
  }
}

const EVENT_HANDLERS = [
  ['stream:restarting', () => {
    setStatus('Reconnecting…', true);
    log('Stream restarting to apply audio settings change', 'warn');
  }],
  ['stream:started', () => setStatus('Live', true)],
  ['stream:stopped', () => setStatus('Ready', false)],
  ['recording:started', (path) => {
    state.recording = true;
    state.recordingPath = path;
    state.recordingStart = Date.now();
    els.btnRecord.classList.add('recording');
    show(els.recIndicator, 'inline-flex');
  }],
  ['recording:stopped', () => {
    state.recording = false;
    state.recordingPath = null;
    state.recordingStart = null;
    els.btnRecord.classList.remove('recording');
    hide(els.recIndicator);
  }],
  ['hotkey:action', (action) => { handleHotkeyAction(action); }],
  ['audio:levels', onAudioLevels],
];

async function subscribeEvents() {
  const listen = getListen();
  if (!listen) {
    log('ORVEX shell event interface missing: no native events, preview frames disabled', 'error');
    return;
  }
  try {
    for (const [event, handler] of EVENT_HANDLERS) {
      await listen(event, (message) => handler(message ? message.payload : undefined));
    }
    log('Event listeners registered', 'ok');
  } catch (err) {
    log(`Event listen unavailable: ${errorText(err)}`, 'error');
    log('Continuing without event listeners; polling metrics only.', 'warn');
  }
}

async function wireEvents() {
  window.__orvexFrame = onPreviewFrame;
  wireControls();
  wireDisclosures();
  window.addEventListener('keydown', onKeyDown);
  await subscribeEvents();
}

// A shown error gives way to the user's next action.
document.addEventListener('pointerdown', clearShownError, true);
document.addEventListener('keydown', clearShownError, true);

// ---------------------------------------------------------------------------
// Start-up

async function boot() {
  setStatus('Starting ORVEX Studio…', false);
  log('Booting ORVEX Studio UI', 'info');
  try {
    await initBrandLogo();
    const auth = await import('./modules/auth.js');
    auth.initAuth({
      invoke: (cmd, args, timeoutMs) => invoke(cmd, args, timeoutMs),
      onStatusChange: (status) => {
        if (status && status.logged_in) {
          const user = status.user || {};
          log(`Signed in as ${user.preferred_username || user.email || 'user'}`, 'ok');
        }
      },
    });
    initPlatformPicker();
    switchRightTab('output');
    await loadSettings();
    try {
      const sidecar = await invoke('get_ai_sidecar_status');
      if (sidecar && typeof sidecar === 'object') {
        state.aiSidecar = sidecar;
        if (sidecar.configured && sidecar.available) log('AI sidecar: ready', 'ok');
        else if (sidecar.configured) log('AI sidecar: configured but binary not found', 'warn');
        else log('AI sidecar: not configured', 'ok');
      }
    } catch (err) {
      // the side process is optional: its status keeps its initial value
    }
    await refreshScenes();
    try {
      await refreshDevices({ includeCaptureTargets: false });
    } catch (err) {
      log(`Device enum: ${errorText(err)}`, 'error');
    }
    try {
      await loadDiagnosticsFiles();
    } catch (err) {
      log(`Diagnostics files: ${errorText(err)}`, 'warn');
    }
    try {
      await loadHotkeys();
    } catch (err) {
      log(`Hotkeys: ${errorText(err)}`, 'warn');
    }
    renderIncidentTimeline();
    refreshExperienceUi({ live: false, health: 'offline' });
    await refreshStats();
    const api = shellInterface();
    const hasInvoke = Boolean(api && api.core && typeof api.core.invoke === 'function');
    const hasListen = Boolean(api && api.event && typeof api.event.listen === 'function');
    log(`ORVEX shell: core.invoke=${hasInvoke} event.listen=${hasListen}`, hasInvoke && hasListen ? 'ok' : 'error');
    await wireEvents();
    setInterval(refreshStats, 1000);
    setInterval(updateRecordingTimer, 1000);
    setStatus('Ready', false);
    log('Studio ready', 'ok');
  } catch (err) {
    log(`Boot failed: ${errorText(err)}`, 'error');
    setStatus('Boot Failed', false);
    showError('Boot Failed');
    return;
  }
  if (!state.previewOn) {
    try {
      await startPreview();
    } catch (err) {
      show(els.previewPlaceholder, 'flex');
    }
  }
}

boot();
