// ORVEX Studio page, main script: the start-up, and the wiring of the page's
// floors. Below it, modules/ holds the tables (modules/tables/), the store,
// the selectors, the bridge and the kit, the actions (modules/actions/: they
// call the bridge and write the store) and the views (modules/views/: they
// draw the store). Here alone DOM events and native events become actions,
// store topics redraw views, and the keys and hotkeys find their actions.
//
// The scripts are plain modules on five floors, each importing only its own
// floor and those below; a view imports neither a view nor an action, and no
// modules import each other in a circle. scripts/check-page-imports.sh fails
// on any other import (it runs first in scripts/test.sh, beside the include
// check), and tests/layers/ plants wrong imports in a copy of the page to show
// that it fails:
//   5  app.js            boot; DOM and native events, keys, hotkeys -> actions; topics -> views
//   4  modules/views/    draw the state handed to them (outside texts as textContent);
//                        intents come back as callbacks
//   3  modules/actions/  call the bridge, write the store (update), never draw
//   2  modules/          store.js  selectors.js  bridge.js  ui-kit.js
//   1  modules/tables/   constants and pure tables and rules
//
// What is here: the start-up `boot`; the brand logo; the animation-frame flush
// of level events and preview notices with the frame hook (the newest level
// is drawn with the next preview picture, within 100 ms, or on its own at
// most every 50 ms when no pictures come, every 66 ms (the preview's pace)
// where the window draws the pictures itself, so the meter adds no rendering
// updates of its own while the preview runs; for 600 ms after a key press
// both are drawn at most every 250 ms, so typed keys do not wait behind
// them); the table of which topics redraw which views (a cross-reaction, such
// as a selection showing the Source tab, is made there); every control's
// event bound to its action with the fields its view reads (one table of the
// buttons whose failures show, one of those that only open, close or switch;
// delegated handlers on the scene bar, source list, filter list, hotkey rows
// and show builder); the keyboard map; the hotkey capture (window, capture
// phase, past modifier keys) and the hotkey action table; and the eight
// native event subscriptions.
import { els, log, errorText, setStatus, showError, clearShownError, guarded, show, hide, bind } from './modules/ui-kit.js';
import { invoke, shellInterface, getListen } from './modules/bridge.js';
import { read, update, writeUnshown, subscribe } from './modules/store.js';
import { activeSources, builderShown, currentUxStreamSnapshot } from './modules/selectors.js';
import { VIEWPORT_GRID_STEP } from './modules/tables/config.js';
import { shouldIgnoreViewportHotkeys } from './modules/tables/geometry.js';
import { acceleratorOf } from './modules/tables/studio.js';

import * as scenes from './modules/actions/scenes.js';
import * as sources from './modules/actions/sources.js';
import * as sourceConfig from './modules/actions/source-config.js';
import * as audio from './modules/actions/audio.js';
import * as filters from './modules/actions/filters.js';
import * as devices from './modules/actions/devices.js';
import * as canvas from './modules/actions/canvas.js';
import * as stream from './modules/actions/stream.js';
import * as settings from './modules/actions/settings.js';
import * as recording from './modules/actions/recording.js';
import * as stats from './modules/actions/stats.js';
import * as diagnostics from './modules/actions/diagnostics.js';
import * as incidents from './modules/actions/incidents.js';
import * as showBuilder from './modules/actions/show-builder.js';
import * as companion from './modules/actions/companion.js';
import * as auth from './modules/actions/auth.js';
import * as layout from './modules/actions/layout.js';

import * as sceneBarView from './modules/views/scene-bar.js';
import * as sourceListView from './modules/views/source-list.js';
import * as canvasView from './modules/views/canvas.js';
import * as inspectorView from './modules/views/inspector.js';
import * as audioView from './modules/views/audio.js';
import * as filtersView from './modules/views/filters.js';
import * as devicesView from './modules/views/devices.js';
import * as readinessView from './modules/views/readiness.js';
import * as profilerView from './modules/views/profiler.js';
import * as showBuilderView from './modules/views/show-builder.js';
import * as goliveView from './modules/views/golive.js';
import * as recordingView from './modules/views/recording.js';
import * as companionView from './modules/views/companion.js';
import * as authView from './modules/views/auth.js';
import * as layoutView from './modules/views/layout.js';

const g = guarded;

// ---------------------------------------------------------------------------
// Store topics → views

// The stream status the experience views show: the polled one after a poll,
// else what the page last took in (live and health).
const experienceStatus = (s, topics) => (topics.includes('stream') || topics.includes('health')
  ? s.streamStatus : currentUxStreamSnapshot(s));

const filterIntents = {
  onMove: (sourceId, filterId, direction) => g(filters.moveFilter)(sourceId, filterId, direction),
  onChoose: (sourceId, filterId) => filters.chooseFilter(sourceId, filterId),
};

// The inspector of the selected source, with its audio and filter blocks; a
// selection shows the Source tab.
function drawInspector(s) {
  inspectorView.renderSourceInspector(s);
  audioView.renderAudioControls(s);
  filtersView.renderFilters(s, filterIntents);
  if (s.selectedSourceId && s.rightTab !== 'source') layout.switchRightTab('source');
}

const SOURCES = ['scenes', 'sources', 'selection'];
const EXPERIENCE = ['scenes', 'preview', 'stream', 'experience'];

// [topics, draw]: each draw runs once per update of any of its topics, with
// the state and the topics of the update.
const REDRAWS = [
  [['scenes'], sceneBarView.renderScenes],
  [SOURCES, sourceListView.renderSources],
  [[...SOURCES, 'layout'], canvasView.renderViewportSources],
  [[...SOURCES, ...EXPERIENCE, 'devices', 'destination', 'readiness'],
    (s, topics) => readinessView.renderReadiness(s, experienceStatus(s, topics))],
  [EXPERIENCE, (s, topics) => readinessView.renderWorkflow(s, experienceStatus(s, topics))],
  [['scenes', 'preview', 'experience', 'devices', 'builder'], (s) => {
    showBuilderView.renderShowBuilder(s);
    showBuilder.followBuilderOpening(s);
  }],
  [['scenes', 'selection', 'devices', 'routing'], (s) => {
    inspectorView.renderRoutingOptions(s);
    drawInspector(s);
  }],
  [['inspector'], drawInspector],
  [['aiControls'], audioView.renderAiControls],
  [['imagePath'], inspectorView.fillImagePath],
  [['filters'], (s) => filtersView.renderFilters(s, filterIntents)],
  [['filterPane', 'filterFill'], (s, topics) => {
    filtersView.renderFilterPane(s);
    if (topics.includes('filterFill')) filtersView.fillFilter(s);
  }],
  [['devices'], (s) => {
    devicesView.renderPermissionBanner(s, devices.openSystemPermission);
    devicesView.renderAudioOutputList(s);
  }],
  [['stream', 'health', 'banner'], (s, topics) => readinessView.renderGuardrailBanner(s, experienceStatus(s, topics))],
  [['incidents'], readinessView.renderIncidentTimeline],
  [['preview'], canvasView.renderPreview],
  [['stats'], profilerView.renderMetrics],
  [['diagnostics', 'diagnosticsOpen'], profilerView.renderDiagnostics],
  [['diagnosticsFiles'], profilerView.renderDiagnosticsFiles],
  [['diagnosticText'], profilerView.renderDiagnosticText],
  [['recording'], recordingView.renderRecording],
  [['recordingClock'], recordingView.renderRecordingClock],
  [['studio'], recordingView.renderStudio],
  [['hotkeys', 'hotkeyCell'], recordingView.renderHotkeyTable],
  [['settingsLoaded'], recordingView.fillSettingsFields],
  [['platform'], goliveView.renderPlatform],
  [['destination'], goliveView.renderDestination],
  [['destination', 'stream', 'health'], goliveView.renderAddressRefused],
  [['keyHidden'], goliveView.renderKeyHidden],
  [['settings', 'encoder'], goliveView.renderOutputPanel],
  [['streamTest'], goliveView.renderStreamTest],
  [['companion'], companionView.renderCompanion],
  [['chat'], companionView.renderCompanionChat],
  [['companionIds'], companionView.fillCompanionIds],
  [['auth'], authView.renderAuth],
  [['tab'], layoutView.renderTab],
  [['streamer'], layoutView.renderStreamerMode],
];

function subscribeViews() {
  for (const [topics, draw] of REDRAWS) subscribe(topics, draw);
}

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
//
// Every drawing costs the web view a whole rendering update, so the meter is
// drawn with the preview pictures: while pictures arrive, the newest level
// waits for the next one (or METER_WAIT_MS, should it not come); without
// pictures it is drawn on its own at most every METER_ALONE_MS, or at the
// preview's own pace (METER_PICTURE_PACE_MS) where the window draws the
// pictures itself and the page would otherwise update more often for the
// meter alone than it did for pictures and meter together. While the
// user types, both are drawn at most every TYPING_DRAW_MS, so that keys do not
// wait behind them.

const METER_WAIT_MS = 100;
const METER_ALONE_MS = 50;
const METER_PICTURE_PACE_MS = 66;
const PICTURES_FLOW_MS = 250;  // a picture drawn this recently: more are coming
const TYPING_MS = 600;         // a key pressed this recently: the user is typing
const TYPING_DRAW_MS = 250;
const flush = {
  audio: null, previewChanged: false, frameRequested: false, meterTimer: null,
  pictureAt: -Infinity, drawnAt: -Infinity, typedAt: -Infinity,
};

window.addEventListener('keydown', () => { flush.typedAt = performance.now(); }, { capture: true, passive: true });

function drawLater(ms) {
  flush.meterTimer = setTimeout(() => {
    flush.meterTimer = null;
    requestFlush();
  }, ms);
}

function requestFlush() {
  if (flush.frameRequested) return;
  flush.frameRequested = true;
  requestAnimationFrame(runFlush);
}

function runFlush(now) {
  flush.frameRequested = false;
  clearTimeout(flush.meterTimer);
  flush.meterTimer = null;
  const sinceDrawn = now - flush.drawnAt;
  if (now - flush.typedAt < TYPING_MS && sinceDrawn < TYPING_DRAW_MS) {
    drawLater(TYPING_DRAW_MS - sinceDrawn);
    return;
  }
  flush.drawnAt = now;
  if (flush.audio) {
    const entry = flush.audio;
    flush.audio = null;
    audioView.showLevels(entry);
  }
  if (flush.previewChanged && window.__orvexPreviewUrl) {
    flush.previewChanged = false;
    flush.pictureAt = now;
    canvasView.showFrame(window.__orvexPreviewUrl);
  }
}

function onPreviewFrame() {
  if (!canvas.notePreviewFrame() || canvasView.drawsNatively()) return;
  flush.previewChanged = true;
  requestFlush();
}

function onAudioLevels(levels) {
  const map = levels || {};
  const selected = read().selectedSourceId;
  const entry = (selected && map[selected]) || map.__default__;
  if (!entry) {
    audioView.showNoMic();
    return;
  }
  flush.audio = entry;
  if (flush.frameRequested || flush.meterTimer !== null) return;
  const flowing = performance.now() - flush.pictureAt < PICTURES_FLOW_MS;
  if (flowing) drawLater(METER_WAIT_MS);
  else drawLater(canvasView.drawsNatively() ? METER_PICTURE_PACE_MS : METER_ALONE_MS);
}

// ---------------------------------------------------------------------------
// DOM events → actions

const settingsFields = () => ({ ...recordingView.readSettingsFields(), destination: goliveView.readDestination() });
const selected = () => read().selectedSourceId;
const previewWidth = () => canvasView.previewWidth();

// Each button's click, by element id: its action, whose failure is shown.
const CLICKS = {
  btnNewScene: () => scenes.addScene(),
  btnAddSource: () => sources.addSource(undefined, sourceListView.chosenKind()),
  btnStartPreview: () => canvas.startPreview(previewWidth()),
  btnStopPreview: () => canvas.stopPreview(),
  btnGoLive: () => stream.goLive(goliveView.readDestination()),
  btnStopLive: () => stream.stopLive(),
  btnRefreshDevices: () => devices.refreshDevices({ includeCaptureTargets: true }),
  btnRefreshWindowList: () => devices.refreshWindowList(),
  btnPerfMode: () => settings.togglePerfMode(),
  btnApplyScreenTarget: () => sourceConfig.applyCaptureTarget('screen', inspectorView.chosenTarget('screen')),
  btnApplyWindowTarget: () => sourceConfig.applyCaptureTarget('window', inspectorView.chosenTarget('window')),
  btnApplyCameraDevice: () => sourceConfig.applyCameraDevice(inspectorView.chosenCamera()),
  btnApplyAudioDevice: () => sourceConfig.applyAudioDevice(inspectorView.chosenAudioDevice()),
  btnApplyCameraConfig: () => sourceConfig.applyCameraConfig(inspectorView.readCamera()),
  btnApplyBrowserConfig: () => sourceConfig.applyBrowserConfig(inspectorView.readBrowser()),
  btnApplyImageConfig: () => sourceConfig.applyImageConfig(inspectorView.readImage()),
  btnBrowseImage: () => sourceConfig.browseImageFile(inspectorView.readImage().fit),
  btnApplyTextConfig: () => sourceConfig.applyTextConfig(inspectorView.readText()),
  btnApplyAudioPreset: () => audio.applyAudioPreset(audioView.chosenPreset()),
  btnApplyAudioGain: () => audio.applyAudioGain(audioView.gainText()),
  btnApplyAudioSyncOffset: () => audio.applyAudioSyncOffset(audioView.syncOffsetText()),
  btnApplyAudioFilters: () => audio.applyAudioFilters(audioView.readFilterBoxes()),
  btnApplyAudioNoiseGate: () => audio.applyAudioNoiseGate(audioView.noiseGateText()),
  btnToggleAudioMute: () => audio.toggleAudioMute(selected()),
  btnToggleAudioMonitor: () => audio.toggleAudioMonitor(selected()),
  btnCamBgBlur: () => audio.applyBackground(selected()),
  btnCamFraming: () => audio.toggleFraming(),
  btnMarlowixConnect: () => companion.marlowixConnect(companionView.readCompanionIds()),
  btnSaveSettings: () => settings.saveSettings(settingsFields()),
  btnLoadSettings: () => settings.loadSettings(),
  btnValidateTarget: () => stream.validateTarget(goliveView.readDestination()),
  btnDryRun: () => stream.runDryRun(goliveView.readDestination()),
  btnExportDiag: () => diagnostics.exportDiagnostics(),
  btnLoadDiags: () => diagnostics.loadDiagnosticsFiles(),
  btnViewDiag: () => diagnostics.viewSelectedDiagnostic(profilerView.chosenDiagnosticFile()),
  btnClearIncidents: () => incidents.clearIncidentTimeline(),
  btnRecord: () => recording.toggleRecording(),
  btnStudioMode: () => recording.toggleStudioMode(),
  btnCutToProgram: () => recording.cutToProgram(),
  btnSwapPreview: () => recording.swapPreviewProgram(),
  btnAddFilter: () => filters.addSourceFilter(filtersView.readFilterFields()),
  btnApplyFilter: () => filters.applyFilterEdit(filtersView.readFilterFields()),
  btnSaveDest: () => settings.saveDestination(goliveView.readDestination(), settingsFields()),
};

// Clicks that only open, close or switch what the page shows, and cannot fail.
const PLAIN_CLICKS = {
  btnQuickStart: () => showBuilder.toggleShowBuilder(),
  btnEmptyStateStart: () => showBuilder.toggleShowBuilder(true),
  btnHideBuilder: () => showBuilder.toggleShowBuilder(false),
  tabBtnSource: () => layout.switchRightTab('source'),
  tabBtnOutput: () => layout.switchRightTab('output'),
  btnStreamerMode: () => layout.toggleStreamerMode(),
  btnDiag: () => diagnostics.openDiagnosticsModal(),
  diagRefreshBtn: () => diagnostics.openDiagnosticsModal(),
  diagModalClose: () => diagnostics.closeDiagnosticsModal(),
  btnMarlowixConfig: () => companion.toggleMarlowixConfig(),
  marlowixAlertPopover: () => companion.dismissAlertPopover(),
  btnToggleKeyVis: () => settings.toggleKeyHidden(),
};

function wireControls() {
  for (const [id, action] of Object.entries(CLICKS)) bind(els[id], 'click', g(action));
  for (const [id, action] of Object.entries(PLAIN_CLICKS)) bind(els[id], 'click', action);
  for (const [id, kind] of [['btnAddScreenQuick', 'screen'], ['btnAddCameraQuick', 'camera'], ['btnAddBrowserQuick', 'browser']]) {
    bind(els[id], 'click', g(() => {
      sourceListView.chooseKind(kind);
      return sources.addSource(kind);
    }));
  }
  bind(els.inspectorSrcLabel, 'blur', g(() => sources.renameSelectedSource(inspectorView.labelText())));
  bind(els.inspectorSrcLabel, 'keydown', (e) => inspectorView.onLabelKey(read(), e));
  bind(els.diagModalOverlay, 'click', (e) => {
    if (e.target === els.diagModalOverlay) diagnostics.closeDiagnosticsModal();
  });
  for (const button of document.querySelectorAll('[data-q]')) {
    bind(button, 'click', g(() => settings.applyOutputQuality(button.dataset.q)));
  }
  bind(els.studioPreviewScene, 'change', g(() => recording.changeStudioPreviewScene(recordingView.chosenStudioPreviewScene())));
  bind(els.filterKindSelect, 'change', () => filters.chooseFilterKind(els.filterKindSelect.value));
  for (const id of ['rtmpUrl', 'streamKey', 'streamKeyVisible', 'streamUrlVisible']) {
    bind(els[id], 'input', (e) => settings.editDestination(goliveView.readDestination(), goliveView.destinationFieldOf(e.target)));
  }
  bind(els.streamUrlVisible, 'focus', () => goliveView.renderAddressField(read()));
  bind(els.streamUrlVisible, 'blur', () => goliveView.renderAddressField(read()));
  bind(els.viewportLayer, 'pointerdown', (e) => {
    const press = canvasView.pressOf(e);
    if (press && canvas.startViewportDrag(press)) e.preventDefault();
  });
  bind(els.viewportLayer, 'click', (e) => {
    const order = canvasView.orderButtonOf(e);
    if (!order) return;
    e.preventDefault();
    e.stopPropagation();
    g(sources.applySourceOrder)(order.sourceId, order.action);
  });
  bind(els.viewportLayer, 'input', (e) => {
    const slider = canvasView.sliderOf(e);
    if (slider) canvas.setSourceSlider(slider.sourceId, slider.which, slider.value);
  });
  window.addEventListener('pointermove', (e) => canvas.viewportDragMove(e.clientX, e.clientY));
  window.addEventListener('pointerup', () => canvas.viewportDragEnd());
  wireDelegatedControls();
}

// One handler per container decides by the element clicked.
function wireDelegatedControls() {
  bind(els.sceneBar, 'click', (e) => {
    const dup = e.target.closest('[data-scene-dup]');
    const del = dup ? null : e.target.closest('[data-scene-delete]');
    if (dup || del) {
      e.stopPropagation();
      if (dup) g(scenes.duplicateScene)(dup.dataset.sceneDup);
      else g(scenes.deleteScene)(del.dataset.sceneDelete);
      return;
    }
    const chip = e.target.closest('.scene-chip[data-id]');
    if (chip) g(scenes.setActiveScene)(chip.dataset.id);
  });
  bind(els.sceneBar, 'dblclick', (e) => {
    const chip = e.target.closest('.scene-chip[data-id]');
    if (chip) g(scenes.renameScene)(chip.dataset.id);
  });
  bind(els.sourceList, 'click', (e) => {
    const button = e.target.closest('[data-a]');
    if (button) {
      const id = button.dataset.id;
      const action = {
        airToggle: () => sources.toggleSourceActivation(id, 'air'),
        remove: () => sources.removeSource(id),
        up: () => sources.applySourceOrder(id, 'up'),
        down: () => sources.applySourceOrder(id, 'down'),
      }[button.dataset.a];
      if (action) g(action)();
      return;
    }
    const card = e.target.closest('.card[data-src-id]');
    if (card) g(scenes.selectSource)(card.dataset.srcId, { additive: e.shiftKey, toggle: e.ctrlKey || e.metaKey });
  });
  bind(els.filterList, 'click', (e) => {
    const remove = e.target.closest('[data-remove]');
    if (remove && selected()) {
      g(filters.removeFilter)(selected(), remove.dataset.fid);
      return;
    }
    const enable = e.target.closest('[data-enable]');
    if (enable && selected()) g(filters.setFilterEnabled)(selected(), enable.dataset.fid, enable.checked);
  });
  bind(els.hotkeyRows, 'click', (e) => {
    const clear = e.target.closest('[data-clear]');
    if (clear) {
      g(recording.clearHotkeyAction)(clear.dataset.clear);
      return;
    }
    const cell = e.target.closest('.hotkey-cell');
    if (cell) recording.startHotkeyListening(cell.dataset.action);
  });
  bind(els.showBuilder, 'click', (e) => {
    if (e.target === els.showBuilder) {
      showBuilder.toggleShowBuilder(false);
      return;
    }
    const card = e.target.closest('[data-preset]');
    if (card && card.dataset.preset) g(showBuilder.applyShowPreset)(card.dataset.preset, previewWidth());
  });
  document.addEventListener('click', (e) => {
    const toggle = e.target.closest('.insp-advanced-toggle');
    if (toggle) layoutView.toggleDisclosure(toggle);
  });
}

// ---------------------------------------------------------------------------
// The keyboard map

const BRACKETS = { '[': ['down', false], ']': ['up', false], '{': ['back', true], '}': ['front', true] };

function onKeyDown(e) {
  const s = read();
  if (builderShown(s) && e.key === 'Escape') {
    showBuilder.toggleShowBuilder(false);
    return;
  }
  const inField = shouldIgnoreViewportHotkeys(e.target);
  const plain = !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey;
  if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'n' && !inField) {
    e.preventDefault();
    g(scenes.addScene)();
    return;
  }
  const fkey = /^F([1-9][0-9]?)$/.exec(e.key);
  if (fkey && plain) {
    const scene = s.scenes[Number(fkey[1]) - 1];
    if (scene) {
      e.preventDefault();
      g(scenes.setActiveScene)(scene.id);
    }
    return;
  }
  if (inField) return;
  if (/^[1-9]$/.test(e.key) && plain) {
    const source = activeSources(s)[Number(e.key) - 1];
    if (source) {
      e.preventDefault();
      g(sources.toggleSourceActivation)(source.id, 'air');
    }
    return;
  }
  if (e.key.startsWith('Arrow')) {
    const step = e.altKey ? VIEWPORT_GRID_STEP / 4 : e.shiftKey ? VIEWPORT_GRID_STEP * 10 : VIEWPORT_GRID_STEP;
    const move = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[e.key];
    if (move) {
      e.preventDefault();
      canvas.nudgeSelectedSource(move[0], move[1]);
    }
    return;
  }
  if (e.key in BRACKETS && s.selectedSourceId) {
    let [direction] = BRACKETS[e.key];
    if (e.shiftKey && (e.key === '[' || e.key === ']')) direction = e.key === '[' ? 'back' : 'front';
    e.preventDefault();
    g(sources.applySourceOrder)(s.selectedSourceId, direction);
  }
}

// While a hotkey cell listens, the next key press (not a modifier alone) is
// its new binding, and no other handler sees it.
function onHotkeyCapture(e) {
  const action = read().hotkeyListeningAction;
  if (!action) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  // A modifier pressed on its own is the start of a combination: wait for its key.
  const accelerator = acceleratorOf(e);
  if (accelerator) recording.sendHotkey(action, accelerator);
}

// ---------------------------------------------------------------------------
// The hotkey action table: a pressed global hotkey

const HOTKEY_ACTIONS = {
  start_stream: () => stream.goLive(goliveView.readDestination()),
  stop_stream: () => stream.stopLive(),
  record_toggle: () => recording.toggleRecording(),
  studio_cut: () => (read().studioMode ? recording.cutToProgram() : undefined),
  mute_toggle: () => (selected() ? audio.toggleAudioMute(selected()) : undefined),
};

async function handleHotkeyAction(action) {
  const text = String(action ?? '');
  if (text.startsWith('scene_')) {
    const position = Number.parseInt(text.slice('scene_'.length), 10);
    const scene = position >= 1 ? read().scenes[position - 1] : undefined;
    if (scene) await g(scenes.setActiveScene)(scene.id);
    return;
  }
  const run = HOTKEY_ACTIONS[text];
  if (run) await g(run)();
}

// ---------------------------------------------------------------------------
// Native events → actions

const EVENT_HANDLERS = [
  ['stream:restarting', () => {
    setStatus('Reconnecting…', true);
    log('Stream restarting to apply audio settings change', 'warn');
  }],
  ['stream:started', () => {
    stream.takeStreamStarted();
    setStatus('Live', true);
  }],
  ['stream:stopped', (end) => {
    setStatus('Ready', false);
    g(stream.takeStreamStopped)(end, previewWidth());
  }],
  ['recording:started', (path) => recording.showRecordingRunning(path, Date.now())],
  ['recording:stopped', () => recording.showRecordingIdle()],
  ['studio:disabled', () => recording.showStudioOff()],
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
  window.addEventListener('keydown', onHotkeyCapture, true);
  window.addEventListener('keydown', onKeyDown);
  await subscribeEvents();
}

// A shown error, and the banner of a stream that ended by itself, give way
// to the user's next action.
for (const type of ['pointerdown', 'keydown']) {
  document.addEventListener(type, () => {
    clearShownError();
    stream.acknowledgeStreamEnd();
  }, true);
}

// ---------------------------------------------------------------------------
// Start-up

async function loadSidecarStatus() {
  try {
    const sidecar = await invoke('get_ai_sidecar_status');
    if (sidecar && typeof sidecar === 'object') {
      writeUnshown((s) => { s.aiSidecar = sidecar; });
      if (sidecar.configured && sidecar.available) log('AI sidecar: ready', 'ok');
      else if (sidecar.configured) log('AI sidecar: configured but binary not found', 'warn');
      else log('AI sidecar: not configured', 'ok');
    }
  } catch (err) {
    // the side process is optional: its status keeps its initial value
  }
}

// A start-up step whose failure is logged and passed over.
async function tolerated(step, label, level) {
  try {
    await step();
  } catch (err) {
    log(`${label}: ${errorText(err)}`, level);
  }
}

async function boot() {
  subscribeViews();
  setStatus('Starting ORVEX Studio…', false);
  log('Booting ORVEX Studio UI', 'info');
  try {
    await initBrandLogo();
    bind(els.btnAuthLogin, 'click', () => auth.login());
    bind(els.btnAuthLogout, 'click', () => auth.logout());
    auth.refreshAuth();
    goliveView.initPlatformPicker((id) => settings.selectPlatform(id, goliveView.readDestination()));
    settings.setKeyHidden(true);
    layout.switchRightTab('output');
    await settings.loadSettings();
    await loadSidecarStatus();
    await scenes.refreshScenes();
    await tolerated(() => devices.refreshDevices({ includeCaptureTargets: false }), 'Device enum', 'error');
    await tolerated(diagnostics.loadDiagnosticsFiles, 'Diagnostics files', 'warn');
    await tolerated(recording.loadHotkeys, 'Hotkeys', 'warn');
    await recording.syncRecordingStatus();
    update(['incidents', 'experience']);
    await stats.refreshStats();
    const api = shellInterface();
    const hasInvoke = Boolean(api && api.core && typeof api.core.invoke === 'function');
    const hasListen = Boolean(api && api.event && typeof api.event.listen === 'function');
    log(`ORVEX shell: core.invoke=${hasInvoke} event.listen=${hasListen}`, hasInvoke && hasListen ? 'ok' : 'error');
    await canvasView.askNativePicture();
    await wireEvents();
    setInterval(stats.refreshStats, 1000);
    setInterval(recording.tickRecordingClock, 1000);
    setStatus('Ready', false);
    log('Studio ready', 'ok');
  } catch (err) {
    log(`Boot failed: ${errorText(err)}`, 'error');
    setStatus('Boot Failed', false);
    showError('Boot Failed');
    return;
  }
  if (!read().previewOn) {
    try {
      await canvas.startPreview(previewWidth());
    } catch (err) {
      show(els.previewPlaceholder, 'flex');
    }
  }
}

boot();
