// The Quick Start plans: the scene each preset card builds from the devices
// the machine has, with a text placeholder wherever a device is missing.
// One table of layers, each taking the first of its choices whose device the
// machine has; text layers are stored but not drawn.
const ACCENT = '#B2FF59';

const T = (x, y, width, height) => ({ x, y, width, height, rotation: 0, opacity: 1 });
const FULL = T(0, 0, 1, 1);

// Each preset: its scene's name and its layers, top to bottom of the list.
// A layer is its choices in order, the first whose device the machine has
// being built: [device, name, placement, words, size, colour] where device is
// 'camera', 'screen', 'window' or 'text' (no device: always built), and
// ['mic', name, audio preset] for the sound. A layer without a choice left is
// not built.
const PLANS = {
  solo: ['Solo Stream', [
    [['camera', 'Host Camera', T(0.12, 0.08, 0.76, 0.84)],
      ['text', 'Camera Placeholder', T(0.11, 0.22, 0.78, 0.38), 'Camera not detected. Add a camera or swap this layer.', 40]],
    [['text', 'Show Title', T(0.05, 0.04, 0.36, 0.1), 'Solo Stream', 30, ACCENT]],
    [['mic', 'Host Mic', 'voice_clean']],
  ]],
  screen_demo: ['Screen Demo', [
    [['screen', 'Desktop', FULL],
      ['text', 'Screen Placeholder', T(0.12, 0.22, 0.76, 0.34),
        'No screen source detected. Pick a screen target to start the demo.', 34]],
    [['camera', 'Presenter Cam', T(0.72, 0.64, 0.22, 0.28)]],
    [['text', 'Segment Title', T(0.04, 0.04, 0.32, 0.08), 'Screen Demo', 28, ACCENT]],
    [['mic', 'Presenter Mic', 'voice_clean']],
  ]],
  gameplay: ['Gameplay', [
    [['window', 'Game Capture', FULL], ['screen', 'Game Capture', FULL],
      ['text', 'Game Capture Placeholder', T(0.1, 0.22, 0.8, 0.34),
        'No window or screen source detected. Pick a capture target to start gameplay.', 32]],
    [['camera', 'Cam PiP', T(0.72, 0.66, 0.26, 0.28)]],
    [['text', 'Stream Title', T(0.04, 0.03, 0.32, 0.08), 'Gameplay', 26, ACCENT]],
    [['mic', 'Game Audio', 'game_audio']],
  ]],
  webinar: ['Webinar', [
    [['screen', 'Slides / Content', FULL],
      ['text', 'Content Placeholder', T(0.12, 0.22, 0.76, 0.34), 'Add a screen source for your slides or content.', 34]],
    [['camera', 'Presenter Cam', T(0.01, 0.68, 0.22, 0.28)]],
    [['text', 'Webinar Title', T(0.04, 0.04, 0.36, 0.08), 'Webinar', 26, ACCENT]],
    [['mic', 'Presenter Mic', 'voice_clean']],
  ]],
  interview: ['Interview', [
    [['text', 'Show Header', T(0.05, 0.04, 0.28, 0.08), 'Interview', 28, ACCENT]],
    [['camera', 'Host Camera', T(0.05, 0.18, 0.38, 0.68)],
      ['text', 'Host Placeholder', T(0.08, 0.32, 0.3, 0.2), 'Host camera', 34]],
    [['window', 'Guest Feed', T(0.45, 0.18, 0.5, 0.68)],
      ['text', 'Guest Placeholder', T(0.53, 0.32, 0.28, 0.2), 'Guest feed placeholder', 34]],
    [['mic', 'Conversation Mic', 'broadcast_punch']],
  ]],
  brb: ['BRB', [
    [['text', 'BRB Title', T(0.16, 0.28, 0.68, 0.16), 'Be Right Back', 64, ACCENT]],
    [['text', 'BRB Detail', T(0.18, 0.5, 0.64, 0.12),
      'Stream resumes shortly. Keep this scene live instead of a black frame.', 26]],
  ]],
};

// The source spec of one choice, or null when the machine lacks its device.
function specOf([device, name, placement, words, size = 48, color = '#ffffff'], found) {
  if (device === 'text') return { kind: 'text', name, config: { text: words, size, color }, transform: placement };
  const item = found[device];
  if (!item) return null;
  if (device === 'mic') return { kind: 'audio_input', name, audioDeviceId: item.id, audioPreset: placement };
  if (device === 'camera') return { kind: 'camera', name, deviceId: item.id, transform: placement };
  return { kind: device, name, targetId: item.id, transform: placement };
}

// The plan of one preset (an unknown one builds BRB) from the device lists
// (screens, windows, cameras, audioInputs): the first of each.
export function buildPresetPlan(devices, presetId) {
  const found = {
    screen: devices.screens[0], window: devices.windows[0], camera: devices.cameras[0], mic: devices.audioInputs[0],
  };
  const [sceneName, layers] = PLANS[presetId] || PLANS.brb;
  const sources = [];
  for (const choices of layers) {
    const spec = choices.map((choice) => specOf(choice, found)).find(Boolean);
    if (spec) sources.push(spec);
  }
  return { sceneName, sources };
}

// Text layers are kept in the scene but the output does not draw them; the
// cards and the log say so instead of counting them as picture.
export function storedOnlyLayers(devices, presetId) {
  return buildPresetPlan(devices, presetId).sources.filter((s) => s.kind === 'text').map((s) => s.name);
}

export function storedOnlyNote(names) {
  return `Stored only, not drawn yet: ${names.join(', ')} (text layers)`;
}

// A scene has picture content when a source that the output draws is visible and on air.
export function drawsContent(source) {
  return source.visible === true && source.on_air_enabled !== false && source.kind !== 'text';
}

