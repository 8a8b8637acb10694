// ORVEX Studio page, main script: the start-up sequence and the wiring of
// every control, key and native event to the feature modules. Feature code
// lives in modules/ (one module per feature) and reaches the native side only
// through the bridge of modules/runtime.js.
import {
  state, els, VIEWPORT_GRID_STEP, invoke, log, errorText, setStatus, showError, clearShownError, guarded,
  show, hide, bind, switchRightTab, shellInterface, getListen,
} from './modules/runtime.js';
import {
  activeSources, refreshScenes, setActiveScene, addScene, duplicateScene, deleteScene, renameScene, addSource,
  addSourceOfKind, removeSource, selectSource, toggleSourceActivation, applySourceOrder,
} from './modules/scenes.js';
import {
  nudgeSelectedSource, startPreview, stopPreview, startViewportDrag, onViewportLayerClick, onViewportLayerInput,
  shouldIgnoreViewportHotkeys, previewTakesFrames,
} from './modules/canvas.js';
import {
  renderRoutingOptions, renameSelectedSource, onSourceLabelKey, applyScreenTarget, applyWindowTarget,
  applyCameraDevice, applyAudioDevice, applyCameraConfig, applyBrowserConfig, applyImageConfig, browseImageFile,
  applyTextConfig,
} from './modules/inspector.js';
import {
  loadSettings, saveSettings, initPlatformPicker, applyOutputQuality, goLive, stopLive, togglePerfMode,
  validateTarget, runDryRun,
} from './modules/golive.js';
import {
  showLevels, showNoMic, applyAudioPreset, applyAudioGain, applyAudioSyncOffset, applyAudioFilters,
  applyAudioNoiseGate, toggleAudioMute, toggleAudioMonitor, applyBackground, toggleFraming,
} from './modules/audio.js';
import {
  addSourceFilter, applyFilterEdit, onFilterKindChange, removeFilter, setFilterEnabled,
} from './modules/filters.js';
import {
  renderIncidentTimeline, refreshExperienceUi, renderReadiness, currentUxStreamSnapshot, clearIncidentTimeline,
} from './modules/readiness.js';
import {
  refreshStats, loadDiagnosticsFiles, openDiagnosticsModal, exportDiagnostics, viewSelectedDiagnostic,
} from './modules/profiler.js';
import {
  loadHotkeys, updateRecordingTimer, handleHotkeyAction, toggleRecording, toggleStudioMode, cutToProgram,
  swapPreviewProgram, changeStudioPreviewScene, startHotkeyListening, clearHotkeyAction, showRecordingRunning,
  showRecordingIdle, syncRecordingStatus,
} from './modules/recording.js';
import { toggleShowBuilder, applyShowPreset } from './modules/show-builder.js';
import { marlowixConnect, toggleMarlowixConfig, dismissAlertPopover } from './modules/companion.js';
import { refreshDevices } from './modules/devices.js';

// ---------------------------------------------------------------------------
// Brand logo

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
// Animation-frame flush layer and the preview frame hook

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
  if (!previewTakesFrames()) return;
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

function wireControls() {
  const g = guarded;
  bind(els.btnNewScene, 'click', g(addScene));
  bind(els.btnQuickStart, 'click', () => toggleShowBuilder());
  bind(els.btnEmptyStateStart, 'click', () => toggleShowBuilder(true));
  bind(els.btnHideBuilder, 'click', () => toggleShowBuilder(false));
  bind(els.btnAddSource, 'click', g(() => addSource()));
  bind(els.btnStartPreview, 'click', g(startPreview));
  bind(els.btnStopPreview, 'click', g(stopPreview));
  bind(els.btnGoLive, 'click', g(goLive));
  bind(els.btnStopLive, 'click', g(stopLive));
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
  bind(els.btnAddScreenQuick, 'click', g(() => addSourceOfKind('screen')));
  bind(els.btnAddCameraQuick, 'click', g(() => addSourceOfKind('camera')));
  bind(els.btnAddBrowserQuick, 'click', g(() => addSourceOfKind('browser')));
  bind(els.btnPerfMode, 'click', g(togglePerfMode));
  const sourceActions = {
    btnApplyScreenTarget: applyScreenTarget,
    btnApplyWindowTarget: applyWindowTarget,
    btnApplyCameraDevice: applyCameraDevice,
    btnApplyAudioDevice: applyAudioDevice,
    btnApplyCameraConfig: applyCameraConfig,
    btnApplyBrowserConfig: applyBrowserConfig,
    btnApplyImageConfig: applyImageConfig,
    btnBrowseImage: browseImageFile,
    btnApplyTextConfig: applyTextConfig,
    btnApplyAudioPreset: applyAudioPreset,
    btnApplyAudioGain: applyAudioGain,
    btnApplyAudioSyncOffset: applyAudioSyncOffset,
    btnApplyAudioFilters: applyAudioFilters,
    btnApplyAudioNoiseGate: applyAudioNoiseGate,
  };
  for (const [id, action] of Object.entries(sourceActions)) bind(els[id], 'click', g(() => action()));
  bind(els.btnToggleAudioMute, 'click', g(() => toggleAudioMute(state.selectedSourceId)));
  bind(els.btnToggleAudioMonitor, 'click', g(() => toggleAudioMonitor(state.selectedSourceId)));
  bind(els.btnCamBgBlur, 'click', g(() => applyBackground(state.selectedSourceId)));
  bind(els.btnCamFraming, 'click', g(() => toggleFraming(state.selectedSourceId)));
  bind(els.tabBtnSource, 'click', () => switchRightTab('source'));
  bind(els.tabBtnOutput, 'click', () => switchRightTab('output'));
  bind(els.inspectorSrcLabel, 'blur', g(renameSelectedSource));
  bind(els.inspectorSrcLabel, 'keydown', onSourceLabelKey);
  bind(els.btnStreamerMode, 'click', toggleStreamerMode);
  bind(els.btnDiag, 'click', () => openDiagnosticsModal());
  bind(els.diagRefreshBtn, 'click', () => openDiagnosticsModal());
  bind(els.diagModalClose, 'click', () => els.diagModalOverlay.classList.remove('open'));
  bind(els.diagModalOverlay, 'click', (e) => {
    if (e.target === els.diagModalOverlay) els.diagModalOverlay.classList.remove('open');
  });
  bind(els.btnMarlowixConnect, 'click', g(marlowixConnect));
  bind(els.btnMarlowixConfig, 'click', () => toggleMarlowixConfig());
  bind(els.marlowixAlertPopover, 'click', () => dismissAlertPopover());
  for (const button of document.querySelectorAll('[data-q]')) {
    bind(button, 'click', g(() => applyOutputQuality(button.dataset.q)));
  }
  bind(els.btnSaveSettings, 'click', g(saveSettings));
  bind(els.btnLoadSettings, 'click', g(loadSettings));
  bind(els.btnValidateTarget, 'click', g(validateTarget));
  bind(els.btnDryRun, 'click', g(runDryRun));
  bind(els.btnExportDiag, 'click', g(exportDiagnostics));
  bind(els.btnLoadDiags, 'click', g(loadDiagnosticsFiles));
  bind(els.btnViewDiag, 'click', g(viewSelectedDiagnostic));
  bind(els.btnClearIncidents, 'click', g(clearIncidentTimeline));
  bind(els.btnRecord, 'click', g(toggleRecording));
  bind(els.btnStudioMode, 'click', g(toggleStudioMode));
  bind(els.btnCutToProgram, 'click', g(cutToProgram));
  bind(els.btnSwapPreview, 'click', g(swapPreviewProgram));
  bind(els.studioPreviewScene, 'change', g(changeStudioPreviewScene));
  bind(els.btnAddFilter, 'click', g(addSourceFilter));
  bind(els.btnApplyFilter, 'click', g(applyFilterEdit));
  bind(els.filterKindSelect, 'change', () => onFilterKindChange());
  for (const id of ['rtmpUrl', 'streamKey', 'streamKeyVisible', 'streamUrlVisible']) {
    bind(els[id], 'input', () => renderReadiness(currentUxStreamSnapshot()));
  }
  bind(els.viewportLayer, 'pointerdown', startViewportDrag);
  bind(els.viewportLayer, 'click', onViewportLayerClick);
  bind(els.viewportLayer, 'input', onViewportLayerInput);
  wireDelegatedControls(g);
}

// One handler per container decides by the element clicked.
function wireDelegatedControls(g) {
  bind(els.sceneBar, 'click', (e) => {
    const dup = e.target.closest('[data-scene-dup]');
    const del = dup ? null : e.target.closest('[data-scene-delete]');
    if (dup || del) {
      e.stopPropagation();
      if (dup) g(duplicateScene)(dup.dataset.sceneDup);
      else g(deleteScene)(del.dataset.sceneDelete);
      return;
    }
    const chip = e.target.closest('.scene-chip[data-id]');
    if (chip) g(setActiveScene)(chip.dataset.id);
  });
  bind(els.sceneBar, 'dblclick', (e) => {
    const chip = e.target.closest('.scene-chip[data-id]');
    if (chip) g(renameScene)(chip.dataset.id);
  });
  bind(els.sourceList, 'click', (e) => {
    const button = e.target.closest('[data-a]');
    if (button) {
      const id = button.dataset.id;
      const action = {
        airToggle: () => toggleSourceActivation(id, 'air'),
        remove: () => removeSource(id),
        up: () => applySourceOrder(id, 'up'),
        down: () => applySourceOrder(id, 'down'),
      }[button.dataset.a];
      if (action) g(action)();
      return;
    }
    const card = e.target.closest('.card[data-src-id]');
    if (card) g(selectSource)(card.dataset.srcId, { additive: e.shiftKey, toggle: e.ctrlKey || e.metaKey });
  });
  bind(els.filterList, 'click', (e) => {
    const remove = e.target.closest('[data-remove]');
    if (remove && state.selectedSourceId) {
      g(removeFilter)(state.selectedSourceId, remove.dataset.fid);
      return;
    }
    const enable = e.target.closest('[data-enable]');
    if (enable && state.selectedSourceId) g(setFilterEnabled)(state.selectedSourceId, enable.dataset.fid, enable.checked);
  });
  bind(els.hotkeyRows, 'click', (e) => {
    const clear = e.target.closest('[data-clear]');
    if (clear) {
      g(clearHotkeyAction)(clear.dataset.clear);
      return;
    }
    const cell = e.target.closest('.hotkey-cell');
    if (cell) startHotkeyListening(cell.dataset.action, cell);
  });
  bind(els.showBuilder, 'click', (e) => {
    if (e.target === els.showBuilder) {
      toggleShowBuilder(false);
      return;
    }
    const card = e.target.closest('[data-preset]');
    if (card && card.dataset.preset) g(applyShowPreset)(card.dataset.preset);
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
  ['recording:started', (path) => showRecordingRunning(path, Date.now())],
  ['recording:stopped', () => showRecordingIdle()],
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
        if (status && status.logged_in) log(`Signed in as ${auth.signedInName(status.user)}`, 'ok');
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
    await syncRecordingStatus();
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
