// Output and destination tables: the quality presets, the stream platforms,
// the encoders the native side can name, and what a stream status confirms
// (live with frames sent). Also the masking of a stream key in any text.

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

export function platformById(id) {
  return STREAM_PLATFORMS.find((p) => p.id === id) || null;
}

// The encoders that detect_hw_encoder can answer; anything else is no answer.
export const KNOWN_ENCODERS = ['libx264', 'h264_nvenc', 'h264_amf', 'h264_videotoolbox', 'h264_qsv'];

export function inferOutputPreset(output) {
  const h = output ? output.height : undefined;
  const f = output ? output.fps : undefined;
  if (typeof h === 'number' && h <= 720) return 'low';
  if (typeof h === 'number' && h <= 1080 && typeof f === 'number' && f <= 30) return 'mid';
  if (typeof h === 'number' && h <= 1080) return 'high';
  return '4k';
}

export function encoderLabel(name) {
  const n = String(name || '');
  if (n.includes('nvenc')) return 'NVIDIA NVENC (GPU)';
  if (n.includes('amf')) return 'AMD AMF (GPU)';
  if (n.includes('videotoolbox')) return 'Apple VideoToolbox (GPU)';
  if (n.includes('qsv')) return 'Intel QSV (GPU)';
  return 'Software x264 (CPU)';
}

// Frames that ffmpeg really wrote out count; the bitrate does not, since the
// status reports the saved bitrate for any live stream, sending or not.
export function confirmsOutboundFrames(status) {
  return Boolean(status && status.live === true && Number(status.frames_sent || 0) > 0);
}

// The stream key never reaches the log panel, the status line or a dialog:
// every text passed on goes through here first, with the keys in the fields.
export function withoutKeys(text, keys) {
  const msg = String(text);
  return keys
    .map((k) => String(k || '').trim().replace(/^\/+/, ''))
    .filter((k) => k.length >= 6)
    .reduce((out, key) => out.split(key).join('***'), msg);
}
