// Plays the live form of a preparation: the event playlist of fMP4 segments that the service
// writes while it converts a video, through Media Source Extensions. The element's duration is
// the part converted so far and grows with it, so its seek bar reaches exactly as far as the
// conversion has come; playing up to that point waits there for the next segment.
//
// Media Source Extensions come first even where the browser plays HLS itself: Chromium's own
// HLS player refuses an event playlist that has no end yet. Where there is no MSE (iPhone
// Safari), the browser's own HLS player gets the playlist.

const aheadSeconds = 30;   // how far ahead of the playing position segments are appended
const behindSeconds = 30;  // how much is kept behind it
const pollMs = 1500;       // how often an unfinished playlist is read again

// "avc1.640028" from the avcC box of an initialisation segment, so the source buffer is made
// for the stream that is really there; and whether it holds AAC sound.
function codecsOf(bytes) {
  const find = (name) => {
    const code = [...name].map((c) => c.charCodeAt(0));
    for (let i = 0; i + 8 <= bytes.length; i++) {
      if (bytes[i] === code[0] && bytes[i + 1] === code[1] && bytes[i + 2] === code[2] && bytes[i + 3] === code[3]) return i;
    }
    return -1;
  };
  const codecs = [];
  const avcC = find('avcC');
  if (avcC >= 0) {
    const hex = (b) => b.toString(16).padStart(2, '0');
    codecs.push(`avc1.${hex(bytes[avcC + 5])}${hex(bytes[avcC + 6])}${hex(bytes[avcC + 7])}`);
  }
  if (find('mp4a') >= 0) codecs.push('mp4a.40.2');
  return codecs.join(',');
}

// The playlist's initialisation segment, its segments with their start times, and whether it
// has ended. Addresses are resolved against the playlist's own.
export function parsePlaylist(text, base) {
  const playlist = { init: null, segments: [], ended: false, duration: 0 };
  let duration = null;
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line.startsWith('#EXT-X-MAP:')) {
      const uri = /URI="([^"]*)"/.exec(line);
      if (uri) playlist.init = new URL(uri[1], base).href;
    } else if (line.startsWith('#EXTINF:')) {
      duration = parseFloat(line.slice(8));
    } else if (line === '#EXT-X-ENDLIST') {
      playlist.ended = true;
    } else if (line && !line.startsWith('#') && duration !== null) {
      playlist.segments.push({ url: new URL(line, base).href, start: playlist.duration, duration });
      playlist.duration += duration;
      duration = null;
    }
  }
  return playlist;
}

async function fetchOk(url, as) {
  const reply = await fetch(url, { cache: 'no-store' });
  if (!reply.ok) throw new Error(`${reply.status} ${(await reply.text()).trim()}`);
  return as === 'bytes' ? new Uint8Array(await reply.arrayBuffer()) : reply.text();
}

function once(target, event) {
  return new Promise((resolve) => target.addEventListener(event, resolve, { once: true }));
}

// Whether this browser can play a live form at all.
export function livePlaybackSupported(video) {
  return typeof MediaSource !== 'undefined' || video.canPlayType('application/vnd.apple.mpegurl') !== '';
}

export class LiveStream {
  // `video` plays the playlist at `url`. `onChange()` runs whenever more of the video is
  // converted or the stream ends; `onError(error)` when it cannot go on.
  constructor(video, url, { onChange = () => {}, onError = () => {} } = {}) {
    this.video = video;
    this.url = new URL(url, document.baseURI).href;
    this.onChange = onChange;
    this.onError = onError;
    this.stopped = false;
    this.playlist = { init: null, segments: [], ended: false, duration: 0 };
    this.appended = new Set();  // indexes of the segments in the buffer
    this.wake = null;
  }

  // The seconds converted so far, and whether the conversion has finished.
  get convertedSeconds() { return this.playlist.duration; }
  get ended() { return this.playlist.ended; }

  start() {
    if (typeof MediaSource === 'undefined') {
      this.video.src = this.url;
      return;
    }
    const source = new MediaSource();
    this.source = source;
    this.video.src = URL.createObjectURL(source);
    // A seek to a part not in the buffer is served at once, not after the wait between reads.
    this.video.addEventListener('seeking', () => this.wake?.());
    this.video.addEventListener('waiting', () => { if (this.buffer) this.skipGap(this.buffer); });
    once(source, 'sourceopen').then(() => this.run()).catch((error) => {
      if (!this.stopped) this.onError(error);
    });
  }

  stop() {
    this.stopped = true;
    this.wake?.();
  }

  async refresh() {
    const playlist = parsePlaylist(await fetchOk(this.url), this.url);
    const grew = playlist.segments.length !== this.playlist.segments.length || playlist.ended !== this.playlist.ended;
    this.playlist = playlist;
    if (grew) this.onChange();
  }

  async append(buffer, bytes) {
    buffer.appendBuffer(bytes);
    await once(buffer, 'updateend');
  }

  async run() {
    await this.refresh();
    while (!this.stopped && !this.playlist.init) {
      await this.pause(pollMs);
      await this.refresh();
    }
    if (this.stopped) return;
    const init = await fetchOk(this.playlist.init, 'bytes');
    const buffer = this.source.addSourceBuffer(`video/mp4; codecs="${codecsOf(init)}"`);
    this.buffer = buffer;
    await this.append(buffer, init);
    let lastRead = Date.now();
    while (!this.stopped) {
      if (!this.playlist.ended && Date.now() - lastRead >= pollMs) {
        await this.refresh();
        lastRead = Date.now();
      }
      if (this.stopped) return;
      // The seek bar ends where the conversion has come to. Appending stretches the duration
      // by itself when a frame ends a little later than the playlist says; it never shrinks.
      // An initialisation segment that names no duration of its own leaves it endless.
      const duration = this.source.duration;
      if (this.source.readyState === 'open' && !buffer.updating && this.playlist.duration > 0 &&
          (!Number.isFinite(duration) || duration < this.playlist.duration)) {
        const ranges = buffer.buffered;
        const bufferedEnd = ranges.length ? ranges.end(ranges.length - 1) : 0;
        try {
          this.source.duration = Math.max(this.playlist.duration, bufferedEnd);
        } catch {
          // Not open any more: the next round sees it.
        }
      }
      const now = this.video.currentTime;
      const next = this.playlist.segments.findIndex((s, i) => !this.appended.has(i) && s.start + s.duration > now);
      if (next >= 0 && this.playlist.segments[next].start < now + aheadSeconds) {
        await this.trim(buffer, now);
        const segment = this.playlist.segments[next];
        await this.append(buffer, await fetchOk(segment.url, 'bytes'));
        this.appended.add(next);
        this.skipGap(buffer);
        continue;
      }
      if (this.playlist.ended && next < 0 && this.source.readyState === 'open' && !buffer.updating) {
        // A seek back into what was trimmed opens the source again by appending to it.
        this.source.endOfStream();
        this.onChange();
      }
      await this.pause(this.playlist.ended ? 500 : pollMs);
    }
  }

  // The encoder's first frame may start a few hundredths of a second in, and a segment may
  // start a little after the one before ends: a position in such a gap would wait for ever,
  // so it moves to the start of the data right after it.
  skipGap(buffer) {
    const now = this.video.currentTime;
    const ranges = buffer.buffered;
    for (let i = 0; i < ranges.length; i++) {
      if (ranges.start(i) <= now && now < ranges.end(i)) return;
      if (ranges.start(i) > now && ranges.start(i) - now < 1) {
        this.video.currentTime = ranges.start(i);
        return;
      }
    }
  }

  // Drops what lies well behind the playing position, so a long film does not fill memory.
  async trim(buffer, now) {
    const until = now - behindSeconds;
    if (until <= 0 || !buffer.buffered.length || buffer.buffered.start(0) >= until) return;
    buffer.remove(0, until);
    await once(buffer, 'updateend');
    this.playlist.segments.forEach((s, i) => { if (s.start + s.duration <= until) this.appended.delete(i); });
  }

  pause(ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      this.wake = () => { clearTimeout(timer); resolve(); };
    });
  }
}
