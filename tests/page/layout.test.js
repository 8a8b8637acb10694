// The document as served: every element of the studio layout once, with its
// label and initial text; no policy violations; the off-screen block out of
// reach; a screenshot at the window's size.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { outputDir, usePages, waitForReady } from './harness.js';

const pages = usePages();
let opened;

// [id, tag, initial text (textContent, trimmed), extra attribute checks]
const ELEMENTS = [
  ['brandLogo', 'IMG', '', { alt: '' }],
  ['brandDot', 'SPAN', ''],
  ['activeScenePill', 'SPAN', 'No Scene'],
  ['btnQuickStart', 'BUTTON', 'Quick Start', { class: 'btn-quickstart' }],
  ['btnStartPreview', 'BUTTON', 'Preview', { class: 'btn-ghost' }],
  ['btnStopPreview', 'BUTTON', 'Stop Preview', { class: 'btn-ghost' }],
  ['btnGoLive', 'BUTTON', 'Go Live', { class: 'btn-live' }],
  ['btnStopLive', 'BUTTON', 'End Stream', { class: 'btn-ghost' }],
  ['btnRecord', 'BUTTON', 'REC', { class: 'btn-rec' }],
  ['recIndicator', 'SPAN', '00:00', {}, 'hidden'],
  ['recTimer', 'SPAN', '00:00'],
  ['healthDot', 'SPAN', ''],
  ['healthLabel', 'SPAN', ''],
  ['btnDiag', 'BUTTON', 'Diag', { title: 'Runtime Diagnostics' }],
  ['btnStreamerMode', 'BUTTON', '', { title: 'Streamer Mode — hide panels' }],
  ['authContainer', 'DIV', null],
  ['authSpinner', 'SPAN', 'signing in…', {}, 'hidden'],
  ['authUserBadge', 'SPAN', '', {}, 'hidden'],
  ['btnAuthLogin', 'BUTTON', 'Sign In'],
  ['btnAuthLogout', 'BUTTON', 'Sign Out', {}, 'hidden'],
  ['sourceKind', 'SELECT', null],
  ['btnAddSource', 'BUTTON', '+', { class: 'btn-mint' }],
  ['sourceList', 'DIV', null, { class: 'list' }],
  ['emptyStatePrompt', 'DIV', null],
  ['btnEmptyStateStart', 'BUTTON', 'Quick Start', { class: 'btn-mint' }],
  ['leftReadinessChecklist', 'DIV', null],
  ['marlowixDock', 'SECTION', null],
  ['marlowixStatusDot', 'SPAN', ''],
  ['btnMarlowixConfig', 'BUTTON', '', { class: 'cbtn', title: 'Marlowix settings' }],
  ['marlowixConfig', 'DIV', null, { class: 'marlowix-config' }],
  ['marlowixBotId', 'INPUT', '', { placeholder: 'paste your Bot ID' }],
  ['marlowixOverlayId', 'INPUT', '', { placeholder: 'paste your Overlay ID' }],
  ['btnMarlowixConnect', 'BUTTON', 'Connect', { class: 'btn-mint' }],
  ['marlowixChatList', 'DIV', 'Configure Marlowixto see live chat here'],
  ['permissionBanner', 'DIV', '', { class: 'banner' }],
  ['guardrailBanner', 'DIV', '', { class: 'banner' }],
  ['previewImage', 'IMG', '', { alt: 'Live Preview' }, 'hidden'],
  ['viewportGuides', 'DIV', ''],
  ['viewportLayer', 'DIV', ''],
  ['previewPlaceholder', 'DIV', 'Studio monitor offlineAdd a scene, add sources, then press Preview.'],
  ['placeholderLogo', 'IMG', '', { src: './orvexLogo.png', alt: '' }],
  ['marlowixAlertPopover', 'DIV', ''],
  ['marlowixAlertType', 'DIV', ''],
  ['marlowixAlertUser', 'DIV', ''],
  ['marlowixAlertDetail', 'DIV', ''],
  ['sceneBar', 'DIV', null, { class: 'scene-chips' }],
  ['btnNewScene', 'BUTTON', '+', { title: 'New scene' }],
  ['vuFill', 'DIV', ''],
  ['vuLabel', 'SPAN', '-∞ dBFS'],
  ['liveDot', 'SPAN', ''],
  ['statusText', 'SPAN', null],
  ['workflowHint', 'DIV', ''],
  ['miniStats', 'DIV', 'CPU -- | RAM -- | FPS -- | Dropped --'],
  ['tabBtnSource', 'BUTTON', 'Source', { class: 'right-tab' }],
  ['tabBtnOutput', 'BUTTON', 'Output', { class: 'right-tab active' }],
  ['tabPaneSource', 'DIV', null, {}, 'hidden'],
  ['tabPaneOutput', 'DIV', null],
  ['inspectorSrcLabel', 'INPUT', '', { value: '—', title: 'Click to rename source', spellcheck: 'false' }],
  ['selectedSourceName', 'INPUT', '', { value: 'None', readonly: '' }, 'hidden'],
  ['inspectorEmptyState', 'DIV', 'Select a sourceto edit its properties', { class: 'inspector-empty' }],
  ['inspectorBody', 'DIV', null],
  ['screenTargetWrap', 'DIV', null, { class: 'insp-block' }],
  ['screenTarget', 'SELECT', ''],
  ['btnApplyScreenTarget', 'BUTTON', 'Apply', { class: 'apply btn-mint' }],
  ['windowTargetWrap', 'DIV', null],
  ['windowTargetTitle', 'DIV', 'App Window'],
  ['gameCapNote', 'DIV', 'Captured from the X server (Composite and XShm). Open your game first, then select it below.'],
  ['windowTarget', 'SELECT', ''],
  ['btnRefreshWindowList', 'BUTTON', 'Refresh', { title: 'Refresh window list' }],
  ['windowTargetEmpty', 'DIV', 'No windows found — open your app or game, then click Refresh.'],
  ['btnApplyWindowTarget', 'BUTTON', 'Apply'],
  ['cameraInspector', 'DIV', null],
  ['cameraDevice', 'SELECT', ''],
  ['btnApplyCameraDevice', 'BUTTON', 'Apply Device'],
  ['cameraAdvBody', 'DIV', null, { class: 'insp-advanced-body' }],
  ['cameraResW', 'INPUT', '', { min: '64', step: '1', placeholder: '1920' }],
  ['cameraResH', 'INPUT', '', { min: '64', step: '1', placeholder: '1080' }],
  ['cameraFps', 'INPUT', '', { min: '1', step: '1', placeholder: '30' }],
  ['btnApplyCameraConfig', 'BUTTON', 'Apply Properties'],
  ['btnCamBgBlur', 'BUTTON', 'BG Blur'],
  ['btnCamFraming', 'BUTTON', 'Framing'],
  ['audioInspector', 'DIV', null],
  ['audioDevice', 'SELECT', ''],
  ['btnApplyAudioDevice', 'BUTTON', 'Apply Device'],
  ['audioPreset', 'SELECT', null],
  ['btnApplyAudioPreset', 'BUTTON', 'Apply Preset'],
  ['audioAdvBody', 'DIV', null],
  ['audioGain', 'INPUT', '', { min: '-60', max: '24', step: '0.5', placeholder: '0' }],
  ['btnApplyAudioGain', 'BUTTON', 'Apply Gain'],
  ['btnToggleAudioMute', 'BUTTON', 'Mute'],
  ['btnToggleAudioMonitor', 'BUTTON', 'Monitor'],
  ['browserInspector', 'DIV', null],
  ['browserUrl', 'INPUT', ''],
  ['browserAdvBody', 'DIV', null],
  ['browserW', 'INPUT', '', { min: '64', step: '1', placeholder: '1920' }],
  ['browserH', 'INPUT', '', { min: '64', step: '1', placeholder: '1080' }],
  ['btnApplyBrowserConfig', 'BUTTON', 'Apply'],
  ['imageInspector', 'DIV', null],
  ['imagePath', 'INPUT', '', { placeholder: 'Select an image file…' }],
  ['btnBrowseImage', 'BUTTON', 'Browse…'],
  ['imageFit', 'SELECT', null],
  ['btnApplyImageConfig', 'BUTTON', 'Apply'],
  ['textInspector', 'DIV', null],
  ['textContent', 'INPUT', '', { placeholder: 'Starting soon…' }],
  ['textColor', 'INPUT', '', { placeholder: '#ffffff' }],
  ['textSize', 'INPUT', '', { min: '8', step: '1', placeholder: '48' }],
  ['btnApplyTextConfig', 'BUTTON', 'Apply'],
  ['filtersInspector', 'DIV', null],
  ['filterList', 'DIV', '', { class: 'filter-list-vis' }],
  ['filterConfigPanel', 'DIV', null],
  ['chromaKeyConfig', 'DIV', null],
  ['fChromaColor', 'INPUT', '', { type: 'color', value: '#00ff00' }],
  ['fChromaTol', 'INPUT', '', { type: 'range', min: '0.01', max: '1', step: '0.01', value: '0.4' }],
  ['fChromaFeather', 'INPUT', '', { type: 'range', min: '0', max: '1', step: '0.01', value: '0.1' }],
  ['colorCorrConfig', 'DIV', null],
  ['fBrightness', 'INPUT', '', { type: 'range', min: '-1', max: '1', step: '0.01', value: '0' }],
  ['fContrast', 'INPUT', '', { type: 'range', min: '0', max: '4', step: '0.01', value: '1' }],
  ['fSaturation', 'INPUT', '', { type: 'range', min: '0', max: '3', step: '0.01', value: '1' }],
  ['fHueShift', 'INPUT', '', { type: 'range', min: '-180', max: '180', step: '1', value: '0' }],
  ['sharpenConfig', 'DIV', null],
  ['fSharpenStr', 'INPUT', '', { type: 'range', min: '0', max: '3.3', step: '0.1', value: '1' }],
  ['blurConfig', 'DIV', null],
  ['fBlurRadius', 'INPUT', '', { type: 'number', min: '1', max: '20', value: '4' }],
  ['btnApplyFilter', 'BUTTON', 'Apply'],
  ['addFilterBody', 'DIV', null],
  ['filterKindSelect', 'SELECT', null],
  ['btnAddFilter', 'BUTTON', 'Add'],
  ['audioOutputList', 'DIV', null],
  ['outputInfo', 'DIV', null, { class: 'output-info' }],
  ['platformGrid', 'DIV', null],
  ['streamDestConfig', 'DIV', null],
  ['streamGetKeyLink', 'A', 'Get key', { href: '#', target: '_blank' }],
  ['streamKeyVisible', 'INPUT', '', { type: 'password', autocomplete: 'off', placeholder: 'Paste your stream key' }],
  ['btnToggleKeyVis', 'BUTTON', '', { title: 'Show / hide key' }],
  ['streamIngestRow', 'DIV', 'Ingest URL'],
  ['streamUrlVisible', 'INPUT', '', { placeholder: 'rtmps://…' }],
  ['btnSaveDest', 'BUTTON', 'Save Destination', { class: 'btn-mint' }],
  ['engineStatCpu', 'SPAN', '—'],
  ['engineStatGpu', 'SPAN', '—'],
  ['engineStatFps', 'SPAN', '—'],
  ['engineStatEncode', 'SPAN', '—'],
  ['engineStatDrop', 'SPAN', '—'],
  ['showBuilder', 'DIV', null, { class: 'show-builder-overlay hidden' }],
  ['btnHideBuilder', 'BUTTON', '', { 'aria-label': 'Close' }],
  ['diagModalOverlay', 'DIV', null, { class: 'diag-modal-overlay' }],
  ['diagModalClose', 'BUTTON', '', { 'aria-label': 'Close' }],
  ['diagModalBody', 'DIV', 'Loading…'],
  ['diagRefreshBtn', 'BUTTON', 'Refresh'],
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

// The document exactly as served, before any script ran.
async function servedDocument(page) {
  const html = await (await fetch(`${pages.host.origin}/`)).text();
  await page.setContent(html.replace(/<script[^>]*><\/script>/g, ''));
}

test('every element of the layout exists once with its label, initial text and look at start', async () => {
  const context = await pages.browser.newContext({ viewport: { width: 1440, height: 900 }, javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(`${pages.host.origin}/`);
  const found = await page.evaluate(([elements, offscreen]) => {
    const report = {};
    for (const [id, , , attrs] of elements) {
      const all = document.querySelectorAll(`[id="${id}"]`);
      const el = all[0];
      report[id] = el && {
        count: all.length,
        tag: el.tagName,
        text: el.textContent.replace(/\s*\n\s*/g, '').trim(),
        attrs: Object.fromEntries(Object.keys(attrs || {}).map((a) => [a, el.getAttribute(a)])),
        display: getComputedStyle(el).display,
      };
    }
    for (const id of offscreen) {
      const all = document.querySelectorAll(`#offscreen [id="${id}"]`);
      report[`offscreen:${id}`] = all.length === 1 && document.querySelectorAll(`[id="${id}"]`).length === 1;
    }
    return report;
  }, [ELEMENTS, OFFSCREEN]);
  for (const [id, tag, text, attrs, hidden] of ELEMENTS) {
    const el = found[id];
    assert.ok(el, `#${id} exists`);
    assert.equal(el.count, 1, `#${id} once`);
    assert.equal(el.tag, tag, `#${id} tag`);
    if (text !== null) assert.equal(el.text, text, `#${id} text`);
    assert.deepEqual(el.attrs, attrs || {}, `#${id} attributes`);
    if (hidden) assert.equal(el.display, 'none', `#${id} hidden at start`);
  }
  for (const id of OFFSCREEN) assert.ok(found[`offscreen:${id}`], `#${id} once, in the off-screen block`);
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

test('a screenshot of the page at 1440 x 900 is kept with the test output', async () => {
  opened = await pages.open();
  await waitForReady(opened.page);
  mkdirSync(outputDir, { recursive: true });
  const file = path.join(outputDir, 'page-chromium-1440x900.png');
  const png = await opened.page.screenshot({ path: file });
  assert.equal(png.readUInt32BE(16), 1440);
  assert.equal(png.readUInt32BE(20), 900);
});
