// The document as served: every element the page's code and people name, once,
// with its label, initial text and whether it shows at start; no policy
// violations; the off-screen block out of reach; the regions of the window.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { usePages, waitForReady } from './harness.js';

const pages = usePages();
let opened;

// [id, tag, initial text (textContent, trimmed; null: not checked), what names it to a person:
//  its label's text, title, aria-label, placeholder, alt or shown value]
const ELEMENTS = [
  ['brandLogo', 'IMG', '', { alt: '' }],
  ['brandDot', 'SPAN', ''],
  ['activeScenePill', 'SPAN', 'No Scene'],
  ['btnQuickStart', 'BUTTON', 'Quick Start'],
  ['btnStartPreview', 'BUTTON', 'Preview'],
  ['btnStopPreview', 'BUTTON', 'Stop Preview'],
  ['btnGoLive', 'BUTTON', 'Go Live'],
  ['btnStopLive', 'BUTTON', 'End Stream'],
  ['btnRecord', 'BUTTON', 'REC'],
  ['recIndicator', 'SPAN', '00:00'],
  ['recTimer', 'SPAN', '00:00'],
  ['healthDot', 'SPAN', ''],
  ['healthLabel', 'SPAN', ''],
  ['btnDiag', 'BUTTON', 'Diag', { title: 'Runtime Diagnostics' }],
  ['btnStreamerMode', 'BUTTON', '', { title: 'Streamer Mode — hide panels' }],
  ['authContainer', 'DIV', null],
  ['authSpinner', 'SPAN', 'signing in…'],
  ['authUserBadge', 'SPAN', ''],
  ['btnAuthLogin', 'BUTTON', 'Sign In'],
  ['btnAuthLogout', 'BUTTON', 'Sign Out'],
  ['sourceKind', 'SELECT', null],
  ['btnAddSource', 'BUTTON', '+'],
  ['sourceList', 'DIV', null],
  ['emptyStatePrompt', 'DIV', null],
  ['btnEmptyStateStart', 'BUTTON', 'Quick Start'],
  ['leftReadinessChecklist', 'DIV', null],
  ['marlowixDock', 'SECTION', null],
  ['marlowixStatusDot', 'SPAN', ''],
  ['btnMarlowixConfig', 'BUTTON', '', { title: 'Marlowix settings' }],
  ['marlowixConfig', 'DIV', null],
  ['marlowixBotId', 'INPUT', '', { label: 'Bot ID', placeholder: 'paste your Bot ID' }],
  ['marlowixOverlayId', 'INPUT', '', { label: 'Alert Overlay ID', placeholder: 'paste your Overlay ID' }],
  ['btnMarlowixConnect', 'BUTTON', 'Connect'],
  ['marlowixChatList', 'DIV', 'Configure Marlowixto see live chat here'],
  ['permissionBanner', 'DIV', ''],
  ['guardrailBanner', 'DIV', ''],
  ['previewImage', 'IMG', '', { alt: 'Live Preview' }],
  ['viewportGuides', 'DIV', ''],
  ['viewportLayer', 'DIV', ''],
  ['previewPlaceholder', 'DIV', 'Studio monitor offlineAdd a scene, add sources, then press Preview.'],
  ['placeholderLogo', 'IMG', '', { alt: '' }],
  ['marlowixAlertPopover', 'DIV', ''],
  ['marlowixAlertType', 'DIV', ''],
  ['marlowixAlertUser', 'DIV', ''],
  ['marlowixAlertDetail', 'DIV', ''],
  ['sceneBar', 'DIV', null],
  ['btnNewScene', 'BUTTON', '+', { title: 'New scene' }],
  ['vuFill', 'DIV', ''],
  ['vuLabel', 'SPAN', '-∞ dBFS'],
  ['liveDot', 'SPAN', ''],
  ['statusText', 'SPAN', null],
  ['workflowHint', 'DIV', ''],
  ['miniStats', 'DIV', 'CPU -- | RAM -- | FPS -- | Dropped --'],
  ['tabBtnSource', 'BUTTON', 'Source'],
  ['tabBtnOutput', 'BUTTON', 'Output'],
  ['tabPaneSource', 'DIV', null],
  ['tabPaneOutput', 'DIV', null],
  ['inspectorSrcLabel', 'INPUT', '', { value: '—', title: 'Click to rename source' }],
  ['selectedSourceName', 'INPUT', '', { value: 'None' }],
  ['inspectorEmptyState', 'DIV', 'Select a sourceto edit its properties'],
  ['inspectorBody', 'DIV', null],
  ['screenTargetWrap', 'DIV', null],
  ['screenTarget', 'SELECT', '', { label: 'Target' }],
  ['btnApplyScreenTarget', 'BUTTON', 'Apply'],
  ['windowTargetWrap', 'DIV', null],
  ['windowTargetTitle', 'DIV', 'App Window'],
  ['gameCapNote', 'DIV', 'Captured from the X server (Composite and XShm). Open your game first, then select it below.'],
  ['windowTarget', 'SELECT', '', { label: 'Target' }],
  ['btnRefreshWindowList', 'BUTTON', 'Refresh', { title: 'Refresh window list' }],
  ['windowTargetEmpty', 'DIV', 'No windows found — open your app or game, then click Refresh.'],
  ['btnApplyWindowTarget', 'BUTTON', 'Apply'],
  ['cameraInspector', 'DIV', null],
  ['cameraDevice', 'SELECT', '', { label: 'Device' }],
  ['btnApplyCameraDevice', 'BUTTON', 'Apply Device'],
  ['cameraAdvBody', 'DIV', null],
  ['cameraResW', 'INPUT', '', { label: 'Width', placeholder: '1920' }],
  ['cameraResH', 'INPUT', '', { label: 'Height', placeholder: '1080' }],
  ['cameraFps', 'INPUT', '', { label: 'FPS', placeholder: '30' }],
  ['btnApplyCameraConfig', 'BUTTON', 'Apply Properties'],
  ['btnCamBgBlur', 'BUTTON', 'BG Blur'],
  ['btnCamFraming', 'BUTTON', 'Framing'],
  ['audioInspector', 'DIV', null],
  ['audioDevice', 'SELECT', '', { label: 'Device' }],
  ['btnApplyAudioDevice', 'BUTTON', 'Apply Device'],
  ['audioPreset', 'SELECT', null, { label: 'Preset' }],
  ['btnApplyAudioPreset', 'BUTTON', 'Apply Preset'],
  ['audioAdvBody', 'DIV', null],
  ['audioGain', 'INPUT', '', { label: 'Gain (dB)', placeholder: '0' }],
  ['btnApplyAudioGain', 'BUTTON', 'Apply Gain'],
  ['btnToggleAudioMute', 'BUTTON', 'Mute'],
  ['btnToggleAudioMonitor', 'BUTTON', 'Monitor'],
  ['browserInspector', 'DIV', null],
  ['browserUrl', 'INPUT', '', { label: 'URL' }],
  ['browserAdvBody', 'DIV', null],
  ['browserW', 'INPUT', '', { label: 'Width', placeholder: '1920' }],
  ['browserH', 'INPUT', '', { label: 'Height', placeholder: '1080' }],
  ['btnApplyBrowserConfig', 'BUTTON', 'Apply'],
  ['imageInspector', 'DIV', null],
  ['imagePath', 'INPUT', '', { label: 'File', placeholder: 'Select an image file…' }],
  ['btnBrowseImage', 'BUTTON', 'Browse…'],
  ['imageFit', 'SELECT', null, { label: 'Fit' }],
  ['btnApplyImageConfig', 'BUTTON', 'Apply'],
  ['textInspector', 'DIV', null],
  ['textContent', 'INPUT', '', { label: 'Content', placeholder: 'Starting soon…' }],
  ['textColor', 'INPUT', '', { label: 'Color', placeholder: '#ffffff' }],
  ['textSize', 'INPUT', '', { label: 'Size', placeholder: '48' }],
  ['btnApplyTextConfig', 'BUTTON', 'Apply'],
  ['filtersInspector', 'DIV', null],
  ['filterList', 'DIV', ''],
  ['filterConfigPanel', 'DIV', null],
  ['chromaKeyConfig', 'DIV', null],
  ['fChromaColor', 'INPUT', '', { label: 'Key Color' }],
  ['fChromaTol', 'INPUT', '', { label: 'Tolerance' }],
  ['fChromaFeather', 'INPUT', '', { label: 'Feather' }],
  ['colorCorrConfig', 'DIV', null],
  ['fBrightness', 'INPUT', '', { label: 'Brightness' }],
  ['fContrast', 'INPUT', '', { label: 'Contrast' }],
  ['fSaturation', 'INPUT', '', { label: 'Saturation' }],
  ['fHueShift', 'INPUT', '', { label: 'Hue Shift' }],
  ['sharpenConfig', 'DIV', null],
  ['fSharpenStr', 'INPUT', '', { label: 'Strength' }],
  ['blurConfig', 'DIV', null],
  ['fBlurRadius', 'INPUT', '', { label: 'Radius' }],
  ['btnApplyFilter', 'BUTTON', 'Apply'],
  ['addFilterBody', 'DIV', null],
  ['filterKindSelect', 'SELECT', null, { label: 'Type' }],
  ['btnAddFilter', 'BUTTON', 'Add'],
  ['audioOutputList', 'DIV', null],
  ['outputInfo', 'DIV', null],
  ['platformGrid', 'DIV', null],
  ['streamDestConfig', 'DIV', null],
  ['streamGetKeyLink', 'A', 'Get key'],
  ['streamKeyVisible', 'INPUT', '', { label: 'Stream Key', placeholder: 'Paste your stream key' }],
  ['streamKeyNote', 'DIV', ''],
  ['btnToggleKeyVis', 'BUTTON', '', { title: 'Show / hide key' }],
  ['streamIngestRow', 'DIV', 'Ingest URL'],
  ['streamUrlVisible', 'INPUT', '', { label: 'Ingest URL', placeholder: 'rtmps://…' }],
  ['btnSaveDest', 'BUTTON', 'Save Destination'],
  ['engineStatCpu', 'SPAN', '—'],
  ['engineStatGpu', 'SPAN', '—'],
  ['engineStatFps', 'SPAN', '—'],
  ['engineStatEncode', 'SPAN', '—'],
  ['engineStatDrop', 'SPAN', '—'],
  ['showBuilder', 'DIV', null],
  ['btnHideBuilder', 'BUTTON', '', { 'aria-label': 'Close' }],
  ['diagModalOverlay', 'DIV', null],
  ['diagModalClose', 'BUTTON', '', { 'aria-label': 'Close' }],
  ['diagModalBody', 'DIV', 'Loading…'],
  ['diagRefreshBtn', 'BUTTON', 'Refresh'],
];

// The named elements not shown at start (their own computed display is "none"); every other one is shown.
const HIDDEN_AT_START = [
  'brandLogo', 'recIndicator', 'authSpinner', 'authUserBadge', 'btnAuthLogout', 'emptyStatePrompt', 'permissionBanner',
  'guardrailBanner', 'previewImage', 'tabPaneSource', 'selectedSourceName', 'inspectorBody', 'screenTargetWrap',
  'windowTargetWrap', 'gameCapNote', 'windowTargetEmpty', 'cameraInspector', 'cameraAdvBody', 'audioInspector',
  'audioAdvBody', 'browserInspector', 'browserAdvBody', 'imageInspector', 'textInspector', 'filtersInspector',
  'filterConfigPanel', 'chromaKeyConfig', 'colorCorrConfig', 'sharpenConfig', 'blurConfig', 'addFilterBody',
  'streamDestConfig', 'streamGetKeyLink', 'streamKeyNote', 'streamIngestRow', 'showBuilder', 'diagModalOverlay',
];

// Attributes that carry behaviour: the key is typed unseen and never remembered, its link opens outside the
// studio, the selected source's name is shown, not edited.
const BEHAVIOUR = [
  ['streamKeyVisible', { type: 'password', autocomplete: 'off' }],
  ['streamGetKeyLink', { target: '_blank' }],
  ['selectedSourceName', { readonly: '' }],
];

// [id, the icon it shows]
const ICONS = [['btnRecord', 'dot'], ['recIndicator', 'dot'], ['btnStreamerMode', 'expand'], ['btnMarlowixConfig', 'gear'],
  ['btnRefreshWindowList', 'refresh'], ['streamGetKeyLink', 'external'], ['btnToggleKeyVis', 'eye'],
  ['btnHideBuilder', 'close'], ['diagModalClose', 'close']];

const OFFSCREEN = [
  'sceneList', 'studioPreviewImage', 'workflowSteps', 'btnRefreshDevices', 'btnAddScreenQuick', 'btnAddCameraQuick',
  'btnAddBrowserQuick', 'btnPerfMode', 'btnStudioMode', 'btnCutToProgram', 'btnSwapPreview', 'studioPreviewScene',
  'studioPreviewWrap', 'streamMeta', 'metrics', 'readinessSummary', 'readinessChecklist', 'incidentList', 'rtmpLabel',
  'rtmpUrl', 'streamKey', 'recFormat', 'recCrf', 'recOutputDir', 'transitionKind', 'transitionDuration',
  'btnSaveSettings', 'btnLoadSettings', 'btnValidateTarget', 'btnDryRun', 'btnExportDiag', 'btnLoadDiags',
  'btnViewDiag', 'btnClearIncidents', 'diagFileSelect', 'diagViewer', 'streamTestResult', 'profHealth',
  'profFramePace', 'profFramePaceText', 'profEncoder', 'profEncoderText', 'profDropRisk', 'profDropRiskText',
  'hotkeyRows', 'logs', 'audioSyncOffset', 'audioCompressor', 'audioLimiter', 'audioNoiseGate',
  'btnApplyAudioSyncOffset', 'btnApplyAudioFilters', 'btnApplyAudioNoiseGate',
];

const OPTIONS = {
  sourceKind: [['screen', 'Screen Capture'], ['window', 'App Window'], ['game', 'Game Capture'], ['camera', 'Camera'],
    ['audio_input', 'Microphone'], ['browser', 'Browser / URL'], ['image', 'Image'], ['text', 'Text Overlay']],
  audioPreset: [['default', 'Default'], ['voice_clean', 'Voice Clean'], ['broadcast_punch', 'Broadcast Punch'],
    ['game_audio', 'Game Audio'], ['low_latency', 'Low Latency']],
  imageFit: [['contain', 'Contain'], ['cover', 'Cover'], ['stretch', 'Stretch']],
  filterKindSelect: [['chroma_key', 'Chroma Key'], ['color_correction', 'Color Correction'], ['sharpen', 'Sharpen'],
    ['blur', 'Blur']],
  recFormat: [['mkv', 'MKV'], ['mp4', 'MP4']],
  transitionKind: [['cut', 'Cut'], ['fade', 'Fade'], ['slide_left', 'Slide Left'], ['slide_right', 'Slide Right']],
};

test('every named element exists once with its label, initial text and whether it shows at start', async () => {
  const context = await pages.browser.newContext({ viewport: { width: 1440, height: 900 }, javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(`${pages.host.origin}/`);
  const found = await page.evaluate(([elements, offscreen, behaviour]) => {
    // A label's own words, without the controls or links inside it.
    const labelText = (el) => [...(el.labels || [])].map((l) => [...l.childNodes]
      .filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim()).join('|');
    const report = {};
    for (const [id, , , naming] of elements) {
      const all = document.querySelectorAll(`[id="${id}"]`);
      const el = all[0];
      report[id] = el && {
        count: all.length,
        tag: el.tagName,
        text: el.textContent.replace(/\s*\n\s*/g, '').trim(),
        naming: Object.fromEntries(Object.keys(naming || {}).map((k) => [k,
          k === 'label' ? labelText(el) : el.getAttribute(k)])),
        labelled: labelText(el),
        display: getComputedStyle(el).display,
      };
    }
    for (const id of offscreen) {
      const all = document.querySelectorAll(`#offscreen [id="${id}"]`);
      report[`offscreen:${id}`] = all.length === 1 && document.querySelectorAll(`[id="${id}"]`).length === 1;
    }
    report.behaviour = behaviour.map(([id, attrs]) => [id,
      Object.fromEntries(Object.keys(attrs).map((a) => [a, document.getElementById(id).getAttribute(a)]))]);
    return report;
  }, [ELEMENTS, OFFSCREEN, BEHAVIOUR]);
  for (const [id, tag, text, naming] of ELEMENTS) {
    const el = found[id];
    assert.ok(el, `#${id} exists`);
    assert.equal(el.count, 1, `#${id} once`);
    assert.equal(el.tag, tag, `#${id} tag`);
    if (text !== null) assert.equal(el.text, text, `#${id} text`);
    assert.deepEqual(el.naming, naming || {}, `#${id} named`);
    if (!naming?.label) assert.equal(el.labelled, '', `#${id} has no label`);
    const hidden = el.display === 'none';
    assert.equal(hidden, HIDDEN_AT_START.includes(id), `#${id} ${hidden ? 'hidden' : 'shown'} at start`);
  }
  for (const id of HIDDEN_AT_START) assert.ok(found[id], `#${id}, hidden at start, is one of the named elements`);
  for (const id of OFFSCREEN) assert.ok(found[`offscreen:${id}`], `#${id} once, in the off-screen block`);
  assert.deepEqual(found.behaviour, BEHAVIOUR);
  const options = await page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id,
    [...document.getElementById(id).options].map((o) => [o.value, o.textContent])])), Object.keys(OPTIONS));
  assert.deepEqual(options, OPTIONS);
  const icons = await page.evaluate((ids) => ids.map((id) => [id,
    document.getElementById(id).querySelector('svg[data-icon]')?.dataset.icon]), ICONS.map(([id]) => id));
  assert.deepEqual(icons, ICONS);
  const presets = await page.$$eval('[data-preset]', (cards) => cards.map((c) => [c.dataset.preset,
    c.querySelector('.preset-name').textContent, c.querySelector('.preset-icon svg').dataset.icon]));
  assert.deepEqual(presets, [['solo', 'Solo Creator', 'mic'], ['screen_demo', 'Screen Demo', 'screen'],
    ['gameplay', 'Gameplay', 'game'], ['interview', 'Interview', 'people'], ['webinar', 'Webinar', 'chart'],
    ['brb', 'BRB Screen', 'pause']]);
  const quality = await page.$$eval('.quality-btn', (b) => b.map((x) => [x.dataset.q, x.textContent]));
  assert.deepEqual(quality, [['low', '720p · 30fps3 Mbps · easy on CPU'], ['mid', '1080p · 30fps5 Mbps · balanced'],
    ['high', '1080p · 60fps8 Mbps · smooth'], ['4k', '4K · 30fps20 Mbps · high-end']]);
  assert.equal(await page.title(), 'ORVEX Studio');
  await context.close();
});

test('the document carries no style attribute and one module script, the nonce-bearing style element applies', async () => {
  const html = await (await fetch(`${pages.host.origin}/`)).text();
  assert.doesNotMatch(html, /\sstyle\s*=/i);
  assert.equal((html.match(/<script/g) || []).length, 1);
  assert.match(html, /<script type="module" src="\.\/app\.js"><\/script>\s*<\/body>/);
  opened = await pages.open();
  const { page } = opened;
  await waitForReady(page);
  const looks = await page.evaluate(() => ({
    topbar: getComputedStyle(document.querySelector('.topbar')).height,
    left: getComputedStyle(document.querySelector('.panel-left')).width,
    right: getComputedStyle(document.querySelector('.panel-right')).width,
    builder: getComputedStyle(document.getElementById('showBuilder')).display,
    diag: getComputedStyle(document.getElementById('diagModalOverlay')).display,
    recIndicator: getComputedStyle(document.getElementById('recIndicator')).display,
    offscreen: document.getElementById('offscreen').getBoundingClientRect().width,
    nonce: /^[0-9]+$/.test(document.querySelector('style').nonce),
    scroll: document.scrollingElement.scrollHeight <= innerHeight,
  }));
  assert.deepEqual(looks, {
    topbar: '46px', left: '220px', right: '264px', builder: 'none', diag: 'none', recIndicator: 'none',
    offscreen: 0, nonce: true, scroll: true,
  });
});

test('the keyboard never reaches the off-screen block', async () => {
  opened = await pages.open();
  const { page } = opened;
  await waitForReady(page);
  assert.equal(await page.$eval('#offscreen', (el) => el.inert && el.getAttribute('aria-hidden')), 'true');
  const focusable = await page.$$eval('button, input, select, textarea, a[href]', (all) => all.length);
  const stops = new Set();
  for (let i = 0; i < focusable + 5; i += 1) {
    await page.keyboard.press('Tab');
    const where = await page.evaluate(() => {
      const el = document.activeElement;
      return el && el !== document.body ? { id: el.id, inside: Boolean(el.closest('#offscreen')) } : null;
    });
    if (where) {
      assert.equal(where.inside, false, `Tab stopped on #${where.id} inside the off-screen block`);
      stops.add(where.id);
    }
  }
  assert.ok(stops.has('btnQuickStart') && stops.has('btnNewScene'), 'the visible controls are Tab stops');
  assert.ok(!stops.has('streamKey'));
});

test('at 1440 x 900 the top bar, the two panels, the centre and the status bar tile the window', async () => {
  opened = await pages.open();
  await waitForReady(opened.page);
  const boxes = await opened.page.evaluate(() => Object.fromEntries(
    ['.topbar', '.panel-left', 'main.center', '.panel-right', '.statusbar'].map((selector) => {
      const box = document.querySelector(selector).getBoundingClientRect();
      return [selector, [box.x, box.y, box.width, box.height]];
    })));
  assert.deepEqual(boxes, {
    '.topbar': [0, 0, 1440, 46],
    '.panel-left': [0, 46, 220, 854],
    'main.center': [220, 46, 956, 854],
    '.panel-right': [1176, 46, 264, 854],
    '.statusbar': [220, 876, 956, 24],
  });
});

// The window at 1280 x 720: Engine Stats to its last row and the status bar's
// hint are shown whole; a camera that does not open is told in plain words,
// on one line of a status bar that keeps its height, so the canvas above it
// stays where it was.
test('at 1280 x 720 Engine Stats and the hint fit, and a camera failure keeps the status bar and the canvas in place',
  async () => {
    opened = await pages.open();
    const { page } = opened;
    await page.setViewportSize({ width: 1280, height: 720 });
    await waitForReady(page);
    await page.click('#tabBtnOutput');
    const measure = () => page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      const pane = box(document.querySelector('#tabPaneOutput .inspector-empty'));
      const drop = box(document.getElementById('engineStatDrop').closest('.engine-stat'));
      const hint = document.getElementById('workflowHint');
      const status = document.getElementById('statusText');
      return {
        dropShown: drop.top >= pane.top && drop.bottom <= Math.min(pane.bottom, window.innerHeight),
        hint: hint.textContent.length > 0 && hint.scrollHeight <= hint.clientHeight + 1 && hint.clientWidth > 0,
        status: [status.textContent, box(status).height <= 16],
        bar: [box(document.querySelector('.statusbar')).top, box(document.querySelector('.statusbar')).height],
        canvas: [box(document.querySelector('.preview-wrap')).top, box(document.querySelector('.preview-wrap')).height],
      };
    });
    const before = await measure();
    assert.equal(before.dropShown, true, 'Drop Rate is shown');
    assert.equal(before.hint, true, 'the hint is whole');

    await page.$eval('#btnAddCameraQuick', (b) => b.click());
    const plain = 'Error: The camera could not be opened. Check that it is connected and that no other program is using it.';
    await page.waitForFunction((t) => document.getElementById('statusText').textContent === t, plain);
    const after = await measure();
    assert.deepEqual(after.status, [plain, true]);
    assert.equal(await page.$eval('#statusText', (e) => e.title), plain);
    assert.deepEqual([after.bar, after.canvas], [before.bar, before.canvas]);
    // The native side's own account is kept in the log.
    const logged = await page.$$eval('#logs > .log', (rows) => rows.map((r) => [r.dataset.level, r.textContent]));
    assert.ok(logged.some(([level, text]) => level === 'warn' && text.includes('Camera: Camera::new failed for ')),
      JSON.stringify(logged.slice(0, 4)));
  });
