// Output and destination tables: the quality presets, the stream platforms,
// the encoders the native side can name, and what a stream status confirms
// (live with frames sent). Also the masking of a stream key in any text, and
// of the credentials an address carries.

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

// The query names whose values are secrets, as the native side reads them: these names,
// a name that contains one of the words, or one that ends in "key".
const SECRET_QUERY_NAMES = ['key', 'pass', 'pwd', 'sig', 'psk', 'hmac'];
const SECRET_QUERY_WORDS = ['token', 'secret', 'passw', 'signature', 'auth', 'credential', 'session'];

function isSecretQueryName(name) {
  const lower = name.toLowerCase();
  return SECRET_QUERY_NAMES.includes(lower) || SECRET_QUERY_WORDS.some((w) => lower.includes(w))
    || lower.endsWith('key');
}

// The address with the password of its user-info and the values of its secret query
// parameters each shown as "***"; an address without any comes back as it is.
export function addressSecretsMasked(url) {
  const text = String(url || '');
  const scheme = text.indexOf('://');
  const authority = scheme < 0 ? 0 : scheme + 3;
  const rest = text.slice(authority).search(/[/?#]/);
  const authorityEnd = rest < 0 ? text.length : authority + rest;
  let head = text.slice(0, authorityEnd);
  const at = head.lastIndexOf('@');
  if (at >= authority) {
    const colon = head.indexOf(':', authority);
    if (colon >= 0 && colon < at && at - colon > 1) head = `${head.slice(0, colon + 1)}***${head.slice(at)}`;
  }
  let tail = text.slice(authorityEnd);
  const query = tail.indexOf('?');
  if (query >= 0) {
    const hash = tail.indexOf('#', query);
    const end = hash < 0 ? tail.length : hash;
    const params = tail.slice(query + 1, end).split('&').map((param) => {
      const eq = param.indexOf('=');
      return eq > 0 && eq + 1 < param.length && isSecretQueryName(param.slice(0, eq))
        ? `${param.slice(0, eq + 1)}***` : param;
    });
    tail = `${tail.slice(0, query + 1)}${params.join('&')}${tail.slice(end)}`;
  }
  return head + tail;
}
