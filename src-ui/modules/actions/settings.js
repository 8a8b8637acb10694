// Settings actions: the settings round trip (load, and the one save that
// assembles the settings object from the fields of the destination, the
// recording and the transition), the platform picker and the destination
// fields, the output quality, the encoder detection and performance mode.
// The save's fields are read by its caller. A loaded target's
// `stream_key_note` is shown beside the key field until a key is saved. The
// encoder detection runs beside the start-up and is never awaited by it: the
// panel says "detecting…" until its answer, and the automatic choice saves
// the settings as they stand then. The target a Go Live went live to is kept
// as the saved destination. Where the native side masks the stored address
// more than the page's rule, its picture of it (`url_shown`) is taken at the
// load and after each save. Every text passes withoutStreamKey.
import { invoke, invokeOutlasting, DEFAULT_TIMEOUT_MS } from '../bridge.js';
import { log, errorText } from '../ui-kit.js';
import { read, update } from '../store.js';
import {
  QUALITY_PRESETS, KNOWN_ENCODERS, platformById, inferOutputPreset, withoutKeys,
} from '../tables/stream.js';
import { transitionOf, recordingOf } from '../tables/studio.js';
import { restoreMarlowix } from './companion.js';

const empty = (v) => v === undefined || v === null || v === '';
const absent = (v) => v === undefined || v === null;

// The stream key never reaches the log panel, the status line or a dialog:
// every text this part passes on goes through here first.
export function withoutStreamKey(text) {
  const d = read().destination;
  return withoutKeys(text, [d.key, d.keyVisible]);
}

// A settings save restarts the running composition when the output changes,
// and waits for its pictures, behind the engine's other work: on a busy
// machine its answer can come after the usual limit. Past it the page says
// that it still waits, and takes the answer (or its failure) when it comes.
function saveWhole(settings, what) {
  return invokeOutlasting('save_settings', { settings }, DEFAULT_TIMEOUT_MS,
    () => log(`${what}: no answer yet; still waiting for it`, 'warn'));
}

// Runs `fn`; a failure leaves with its text cleared of the key.
export async function keyless(fn) {
  try {
    return await fn();
  } catch (err) {
    throw new Error(withoutStreamKey(errorText(err)));
  }
}

export function setKeyHidden(hidden) {
  update('keyHidden', (s) => { s.streamKeyHidden = hidden; });
}

export function toggleKeyHidden() {
  setKeyHidden(!read().streamKeyHidden);
}

// The target of the destination fields.
export function currentTarget() {
  const d = read().destination;
  return { label: d.label || 'Primary', url: d.url, stream_key: d.key };
}

// ---------------------------------------------------------------------------
// Platform picker and destination fields

// The destination fields as a platform sets them, in the writable state.
function applyPlatform(s, platform) {
  s.selectedPlatformId = platform.id;
  const d = s.destination;
  d.label = platform.label;
  if (platform.url) d.url = platform.url;
  if (platform.customUrl) d.urlVisible = d.url;
}

// `fields` are the destination fields' texts as they stand (see takeDestination).
export function selectPlatform(platformId, fields) {
  const platform = platformById(platformId);
  if (!platform) return;
  update(['platform', 'destination'], (s) => {
    if (fields) s.destination = { ...s.destination, ...fields };
    applyPlatform(s, platform);
    s.addressRefused = null;
  });
}

// The destination fields' texts as they stand now ({label, url, key,
// keyVisible, urlVisible}) become the page's destination.
export function takeDestination(fields) {
  if (fields) update('destination', (s) => { s.destination = { ...s.destination, ...fields }; });
}

// The user typed in a destination field: `fields` are the five texts
// ({label, url, key, keyVisible, urlVisible}), `changed` the one typed in.
// The shown key and address fields carry into the stored ones.
export function editDestination(fields, changed) {
  update('destination', (s) => {
    s.destination = { ...s.destination, ...fields };
    if (changed === 'keyVisible') s.destination.key = s.destination.keyVisible;
    if (changed === 'urlVisible') s.destination.url = s.destination.urlVisible;
    // A new address typed is no longer the one a move could not take.
    if (changed === 'url' || changed === 'urlVisible') s.addressRefused = null;
  });
}

// `fields` are the destination's texts, `settingsFields` those of the settings save.
export async function saveDestination(fields, settingsFields) {
  update('destination', (s) => {
    s.destination = { ...s.destination, ...fields };
    const d = s.destination;
    d.key = d.keyVisible;
    const platform = platformById(s.selectedPlatformId);
    d.url = platform && platform.url ? platform.url : d.urlVisible;
  });
  // The destination is settled above: the save takes it as it stands now.
  await saveSettings({ ...settingsFields, destination: null });
}

// The native side's picture of a stored target's address, where it masks more than the
// page's rule ("url_shown"), for that very address: { url, text }, or null.
function shownAddressOf(target) {
  const t = target || {};
  return typeof t.url_shown === 'string' && !empty(t.url) ? { url: t.url, text: t.url_shown } : null;
}

// After a save: the native side's picture of the address it now keeps, which may mask more
// than the one it kept before. A read that fails leaves the picture as it was (it stands for
// its own address alone).
async function takeShownAddress() {
  let settings;
  try {
    settings = await invoke('get_settings');
  } catch (err) {
    return;
  }
  const targets = settings && Array.isArray(settings.rtmp_targets) ? settings.rtmp_targets : [];
  update('destination', (s) => { s.shownAddress = shownAddressOf(targets[0]); });
}

// The target a Go Live has gone live to is kept as the saved destination (the
// rest of the stored settings as they are), so that a restart brings back the
// destination last on air. A save that fails is logged: the stream goes on.
export async function keepTargetOnAir(target) {
  const saved = read().savedDestination;
  if (saved && saved.url === target.url && saved.key === target.stream_key) return;
  try {
    await keyless(async () => {
      const current = (await invoke('get_settings')) || {};
      await saveWhole({ ...current, rtmp_targets: [target] }, 'Keeping the destination on air');
    });
  } catch (err) {
    log(`The destination on air was not saved: ${errorText(err)}`, 'warn');
    return;
  }
  update('destination', (s) => {
    s.savedDestination = { url: target.url, key: target.stream_key };
    if (target.stream_key) s.streamKeyNote = '';
  });
  await takeShownAddress();
  log('Destination on air saved', 'ok');
}

// ---------------------------------------------------------------------------
// Settings round trip

// The one save of the settings: the stored settings with the destination,
// the recording and the transition of `fields` ({destination (as
// takeDestination takes it), recording: {outputDir, format, crf}, transition:
// {kind, duration}}: the fields' texts, read by the caller).
export async function saveSettings(fields) {
  takeDestination(fields && fields.destination);
  await keyless(async () => {
    const current = await invoke('get_settings');
    const transition = transitionOf((fields && fields.transition) || {});
    const settings = {
      ...current,
      rtmp_targets: [{ ...currentTarget(), platform: read().selectedPlatformId || null }],
      recording: recordingOf((fields && fields.recording) || {}),
      transition,
    };
    await saveWhole(settings, 'Saving the settings');
    const saved = settings.rtmp_targets[0];
    update('destination', (s) => {
      s.savedDestination = { url: saved.url, key: saved.stream_key };
      if (saved.stream_key) s.streamKeyNote = '';
    });
    await takeShownAddress();
    await applyTransitionConfig(transition);
  });
  log('Settings saved', 'ok');
}

// Hands the transition to the native side after a settings save; a failure
// there leaves the saved settings as they are.
export async function applyTransitionConfig(transition) {
  try {
    await invoke('set_transition_config', { config: transition });
  } catch (err) {
    // the settings save has stored it already
  }
}

// The encoder the native side really runs: its detection answers only an
// encoder that passed a test encode, which can take seconds, so it runs
// beside the start-up and the panel shows its answer when it comes. The page
// keeps (and saves) that answer alone; the save reads the settings as they
// are then, so a save made meanwhile is not undone, and a save that fails
// does not change which encoder is used.
let detection = Promise.resolve();

async function detectEncoder(fallback) {
  let answer;
  try {
    answer = await invoke('detect_hw_encoder');
  } catch (err) {
    answer = null;
  }
  if (!KNOWN_ENCODERS.includes(answer)) {
    update('encoder', (s) => { s.detectedEncoder = fallback || 'libx264'; });
    return;
  }
  update('encoder', (s) => { s.detectedEncoder = answer; });
  if (answer === 'libx264') return;
  try {
    const settings = (await invoke('get_settings')) || {};
    const output = settings.output || {};
    if (output.encoder !== 'libx264') return;
    await saveWhole({ ...settings, output: { ...output, encoder: answer } }, 'Saving the detected encoder');
    log(`Auto-selected encoder: ${answer}`, 'ok');
  } catch (err) {
    // the saved choice stays; the detected encoder is still the one that runs live
  }
}

// The detection under way (or the last one); it never fails.
export function encoderDetection() {
  return detection;
}

export async function loadSettings() {
  const settings = (await invoke('get_settings')) || {};
  const targets = Array.isArray(settings.rtmp_targets) ? settings.rtmp_targets : [];
  const target = targets[0] || {};
  const recording = settings.recording || {};
  const transition = settings.transition || {};
  update(['platform', 'destination'], (s) => {
    const d = s.destination;
    d.label = empty(target.label) ? 'Primary' : target.label;
    d.url = empty(target.url) ? '' : target.url;
    d.key = empty(target.stream_key) ? '' : target.stream_key;
    const chosen = platformById(target.platform);
    if (!empty(target.platform) && chosen) applyPlatform(s, chosen);
    d.keyVisible = d.key;
    if (chosen && chosen.customUrl) d.urlVisible = empty(target.url) ? '' : target.url;
    s.savedDestination = { url: d.url, key: d.key };
    s.shownAddress = shownAddressOf(target);
    s.streamKeyNote = empty(target.stream_key_note) ? '' : String(target.stream_key_note);
  });
  update('settings', (s) => {
    s.perfMode = settings.performance_mode === true;
    s.chosenPreset = empty(settings.chosen_preset) ? null : settings.chosen_preset;
    s.outputPreset = inferOutputPreset(settings.output);
  });
  detection = detectEncoder((settings.output || {}).encoder);
  update('settingsLoaded', (s) => {
    s.settingsLoaded = {
      recording: {
        format: empty(recording.format) ? 'mkv' : recording.format,
        crf: absent(recording.quality_crf) ? 23 : recording.quality_crf,
        outputDir: empty(recording.output_dir) ? '' : recording.output_dir,
      },
      transition: {
        kind: empty(transition.kind) ? 'cut' : transition.kind,
        duration: absent(transition.duration_ms) ? 500 : transition.duration_ms,
      },
    };
  });
  // The companion panel takes its stored ids (and its origin) and starts polling when one is set.
  restoreMarlowix(settings);
  log('Settings loaded', 'ok');
}

// ---------------------------------------------------------------------------
// Output quality and performance mode

export async function applyOutputQuality(preset) {
  if (!Object.prototype.hasOwnProperty.call(QUALITY_PRESETS, preset)) return;
  const values = QUALITY_PRESETS[preset];
  const settings = (await invoke('get_settings')) || {};
  await saveWhole({ ...settings, output: { ...(settings.output || {}), ...values } }, 'Quality');
  update('settings', (s) => { s.outputPreset = preset; });
  log(`Quality: ${preset} — ${values.width}×${values.height} @${values.fps}fps, ${values.video_bitrate}kbps`, 'ok');
}

export async function togglePerfMode() {
  const enabled = update('settings', (s) => {
    s.perfMode = !s.perfMode;
    return s.perfMode;
  });
  await invoke('set_performance_mode', { enabled });
  log(`Performance mode: ${enabled ? 'ON' : 'OFF'}`, 'ok');
}
