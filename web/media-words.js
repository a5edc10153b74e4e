// The service's technical words about a video's streams, said for people: "Needs converting for
// this browser (HEVC picture, AC3 5.1 sound)", "English 5.1 (AC3)". The service's own line stays
// beside them as the detail.

const codecNames = {
  aac: 'AAC', ac3: 'AC3', eac3: 'E-AC3', dts: 'DTS', truehd: 'TrueHD', opus: 'Opus', vorbis: 'Vorbis',
  flac: 'FLAC', mp3: 'MP3', h264: 'H.264', hevc: 'HEVC', h265: 'HEVC', av1: 'AV1', vp9: 'VP9',
};

// "AC3" for "ac3"; "HEVC" for the service's "HEVC/H.265".
export function codecName(codec) {
  const key = String(codec || '').trim().toLowerCase();
  if (!key || key === 'unknown') return 'unknown';
  if (key === 'hevc/h.265') return 'HEVC';
  return codecNames[key] || String(codec).trim().toUpperCase();
}

// "mono", "stereo", "5.1", "7.1", "3-channel"; empty when the count is not known.
export function channelLayout(channels) {
  const n = Number(channels) || 0;
  return { 0: '', 1: 'mono', 2: 'stereo', 6: '5.1', 8: '7.1' }[n] ?? `${n}-channel`;
}

// How many seconds of film this computer converts in a second, by kind of work, as measured on
// earlier conversions in this browser.
const speedKey = (kind) => `ovenna:conversion-speed:${kind}`;

export function rememberConversionSpeed(kind, filmSecondsPerSecond) {
  if (!kind || !(filmSecondsPerSecond > 0) || !Number.isFinite(filmSecondsPerSecond)) return;
  try {
    localStorage.setItem(speedKey(kind), String(filmSecondsPerSecond));
  } catch {
    // A browser that keeps nothing gives no estimate next time.
  }
}

function conversionSpeed(kind) {
  try {
    return Number(localStorage.getItem(speedKey(kind))) || 0;
  } catch {
    return 0;
  }
}

// "about a minute", "about 3 minutes", "less than a minute" per 10 minutes of film; empty
// before a conversion of this kind was measured here.
function timePerTenMinutes(kind) {
  const speed = conversionSpeed(kind);
  if (!speed) return '';
  const minutes = 10 / speed;
  if (minutes < 0.75) return 'less than a minute';
  const rounded = Math.max(1, Math.round(minutes));
  return rounded === 1 ? 'about a minute' : `about ${rounded} minutes`;
}

// What the service's explanation of a conversion ("MKV contains HEVC/H.265 video and AC3
// 6-channel audio. Ovenna is converting it to …") means: { sentence, detail, kind }, kind being
// "all", "picture", "sound" or "copy"; null for any other text.
export function conversionWords(text) {
  const match = /^(\S+) contains (.+?) video and (.+?)(?: (\d+)-channel)? audio\.\s*(.*)$/s.exec(String(text || ''));
  if (!match) return null;
  const [, , video, audio, channels, rest] = match;
  const picture = codecName(video);
  const sound = [codecName(audio), channelLayout(channels)].filter(Boolean).join(' ');
  let kind;
  let sentence;
  if (/converting it to H\.264 video/.test(rest)) {
    kind = 'all';
    sentence = `Needs converting for this browser (${picture} picture, ${sound} sound)`;
  } else if (/converting the video/.test(rest)) {
    kind = 'picture';
    sentence = `Needs its picture converting for this browser (${picture}); the ${sound} sound is kept`;
  } else if (/converting the audio/.test(rest)) {
    kind = 'sound';
    sentence = `Needs its sound converting for this browser (${sound}); the ${picture} picture is kept`;
  } else {
    kind = 'copy';
    sentence = 'Needs repackaging for this browser; the picture and sound are kept as they are';
  }
  const time = timePerTenMinutes(kind);
  if (time) sentence += `; takes ${time} per 10 minutes of film on this computer`;
  return { sentence: `${sentence}.`, detail: String(text).trim(), kind };
}

// "English 5.1 (AC3)", "Japanese stereo (AAC) – Director's commentary": the language, the
// layout and the codec, and the track's title when it says more than those.
export function audioTrackWords(track, language) {
  const codec = codecName(track.codec);
  const layout = channelLayout(track.channels);
  const name = language || `Track ${track.track + 1}`;
  const said = [name, layout, codec, 'audio', 'sound', 'ch', 'channels', 'surround', String(track.channels || '')]
    .filter(Boolean).map((word) => word.toLowerCase());
  const rest = String(track.title || '').toLowerCase().split(/[^\p{L}\p{N}.]+/u)
    .filter((word) => word && !said.includes(word) && !/^\d(\.\d)?$/.test(word));
  const title = rest.length ? ` – ${track.title}` : '';
  return `${[name, layout].filter(Boolean).join(' ')} (${codec})${title}`;
}

// The technical line of an audio track: "ac3, 6 channels, “English 5.1”".
export function audioTrackDetail(track) {
  return [track.codec || 'unknown codec', track.channels ? `${track.channels} channels` : '', track.title ? `“${track.title}”` : '']
    .filter(Boolean).join(', ');
}
