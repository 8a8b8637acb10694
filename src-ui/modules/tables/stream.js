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

// The credentials an address carries, by the native side's rule (base/url_credentials.hpp):
// - the user-info, the user and the password each (it ends at the last "@" before the
//   first "/" or "?" past the scheme);
// - the stream name: every non-empty path segment after the first (the application);
// - every query value whatever its name: the query runs from the first "?" past the host to
//   the end ("#" begins no fragment), split on "&" and ";"; of "name=value" the value, of a
//   parameter without "=", or whose name read percent-decoded holds "=", all of it.
function percentDecoded(text) {
  return text.replace(/%([0-9A-Fa-f]{2})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
}

// Where each credential stands in the address: [{ at, size }] in order, without overlap.
export function addressSecretSpans(url) {
  // The address without the white space around it; the spans are places in what was given.
  const given = String(url || '');
  const lead = given.search(/[^ \t\n\v\f\r]/);
  if (lead < 0) return [];
  const text = given.slice(lead, given.length - given.match(/[ \t\n\v\f\r]*$/)[0].length);
  const spans = [];
  const add = (at, end) => { if (end > at) spans.push({ at: lead + at, size: end - at }); };
  const find = (what, from) => { const i = text.indexOf(what, from); return i < 0 ? text.length : i; };
  const scheme = text.indexOf('://');
  const authority = scheme < 0 ? 0 : scheme + 3;
  const queryAt = text.indexOf('?', authority);
  const queryOrEnd = queryAt < 0 ? text.length : queryAt;
  const firstSlash = Math.min(find('/', authority), queryOrEnd);
  const at = text.slice(0, firstSlash).lastIndexOf('@');
  let host = authority;
  if (at >= authority) {
    const colon = Math.min(find(':', authority), at);
    add(authority, colon);
    if (colon < at) add(colon + 1, at);
    host = at + 1;
  }
  const path = Math.min(find('/', host), queryOrEnd);
  if (path < queryOrEnd) {
    for (let segment = find('/', path + 1); segment < queryOrEnd;) {
      const end = Math.min(find('/', segment + 1), queryOrEnd);
      add(segment + 1, end);
      segment = end;
    }
  }
  if (queryAt < 0) return spans;
  for (let begin = queryAt + 1; begin < text.length;) {
    const rest = text.slice(begin).search(/[&;]/);
    const end = rest < 0 ? text.length : begin + rest;
    const param = text.slice(begin, end);
    const eq = param.indexOf('=');
    if (eq < 0 || percentDecoded(param.slice(0, eq)).includes('=')) add(begin, end);
    else add(begin + eq + 1, end);
    begin = end + 1;
  }
  return spans;
}

// The address with each of its credentials shown as "***"; an address without any comes
// back as it is.
export function addressSecretsMasked(url) {
  const text = String(url || '');
  let out = '';
  let pos = 0;
  for (const { at, size } of addressSecretSpans(text)) {
    out += `${text.slice(pos, at)}***`;
    pos = at + size;
  }
  return out + text.slice(pos);
}

// The address as the page shows it masked. `shown` ({ url, text }, or null) is the native
// side's picture of the stored address where it masks more than the rule: an address it
// keeps protected though the rule finds no credential in it (a key may stand where the rule
// sees the application) shows its whole path after the host masked. That picture stands
// for that very address alone; any other is masked by the rule.
export function addressShownMasked(url, shown) {
  const text = String(url || '');
  return shown && shown.url === text ? shown.text : addressSecretsMasked(text);
}
