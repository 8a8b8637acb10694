// The Quick Start plans: the scene each preset card builds from the devices
// the machine has, with a text placeholder wherever a device is missing.
const ACCENT = '#B2FF59';

export function presetTextConfig(text, size = 48, color = '#ffffff') {
  return { text, size, color };
}

export function presetTransform(x, y, width, height, extras = {}) {
  return { x, y, width, height, rotation: 0, opacity: 1, ...extras };
}

const text = (name, words, size, color, transform) => ({
  kind: 'text', name, config: presetTextConfig(words, size, color), transform,
});
const T = presetTransform;

// The plan of one preset from the device lists (screens, windows, cameras, audioInputs).
export function buildPresetPlan(devices, presetId) {
  const screen = devices.screens[0];
  const win = devices.windows[0];
  const camera = devices.cameras[0];
  const mic = devices.audioInputs[0];
  const cameraSpec = (name, transform) => camera && { kind: 'camera', name, deviceId: camera.id, transform };
  const micSpec = (name, audioPreset) => mic && { kind: 'audio_input', name, audioDeviceId: mic.id, audioPreset };
  const capture = (kind, name, target) => ({ kind, name, targetId: target.id, transform: T(0, 0, 1, 1) });
  let plan;
  switch (presetId) {
    case 'solo':
      plan = ['Solo Stream', [
        cameraSpec('Host Camera', T(0.12, 0.08, 0.76, 0.84))
          || text('Camera Placeholder', 'Camera not detected. Add a camera or swap this layer.', 40, undefined,
            T(0.11, 0.22, 0.78, 0.38)),
        text('Show Title', 'Solo Stream', 30, ACCENT, T(0.05, 0.04, 0.36, 0.1)),
        micSpec('Host Mic', 'voice_clean'),
      ]];
      break;
    case 'screen_demo':
      plan = ['Screen Demo', [
        screen ? capture('screen', 'Desktop', screen)
          : text('Screen Placeholder', 'No screen source detected. Pick a screen target to start the demo.', 34,
            undefined, T(0.12, 0.22, 0.76, 0.34)),
        cameraSpec('Presenter Cam', T(0.72, 0.64, 0.22, 0.28)),
        text('Segment Title', 'Screen Demo', 28, ACCENT, T(0.04, 0.04, 0.32, 0.08)),
        micSpec('Presenter Mic', 'voice_clean'),
      ]];
      break;
    case 'gameplay':
      plan = ['Gameplay', [
        win ? capture('window', 'Game Capture', win)
          : screen ? capture('screen', 'Game Capture', screen)
            : text('Game Capture Placeholder',
              'No window or screen source detected. Pick a capture target to start gameplay.', 32, undefined,
              T(0.1, 0.22, 0.8, 0.34)),
        cameraSpec('Cam PiP', T(0.72, 0.66, 0.26, 0.28)),
        text('Stream Title', 'Gameplay', 26, ACCENT, T(0.04, 0.03, 0.32, 0.08)),
        micSpec('Game Audio', 'game_audio'),
      ]];
      break;
    case 'webinar':
      plan = ['Webinar', [
        screen ? capture('screen', 'Slides / Content', screen)
          : text('Content Placeholder', 'Add a screen source for your slides or content.', 34, undefined,
            T(0.12, 0.22, 0.76, 0.34)),
        cameraSpec('Presenter Cam', T(0.01, 0.68, 0.22, 0.28)),
        text('Webinar Title', 'Webinar', 26, ACCENT, T(0.04, 0.04, 0.36, 0.08)),
        micSpec('Presenter Mic', 'voice_clean'),
      ]];
      break;
    case 'interview':
      plan = ['Interview', [
        text('Show Header', 'Interview', 28, ACCENT, T(0.05, 0.04, 0.28, 0.08)),
        cameraSpec('Host Camera', T(0.05, 0.18, 0.38, 0.68))
          || text('Host Placeholder', 'Host camera', 34, undefined, T(0.08, 0.32, 0.3, 0.2)),
        win ? { kind: 'window', name: 'Guest Feed', targetId: win.id, transform: T(0.45, 0.18, 0.5, 0.68) }
          : text('Guest Placeholder', 'Guest feed placeholder', 34, undefined, T(0.53, 0.32, 0.28, 0.2)),
        micSpec('Conversation Mic', 'broadcast_punch'),
      ]];
      break;
    default:
      plan = ['BRB', [
        text('BRB Title', 'Be Right Back', 64, ACCENT, T(0.16, 0.28, 0.68, 0.16)),
        text('BRB Detail', 'Stream resumes shortly. Keep this scene live instead of a black frame.', 26, undefined,
          T(0.18, 0.5, 0.64, 0.12)),
      ]];
  }
  return { sceneName: plan[0], sources: plan[1].filter(Boolean) };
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

