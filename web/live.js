// Plays the live form of a preparation: the service's playlist of the whole film, whose segments
// are made while it converts (a segment not made yet is waited for, and one far ahead of the
// conversion is made first). hls.js (web/vendor/, loaded only when a live form plays) plays it
// through Media Source Extensions; a browser without them that plays HLS itself (iPhone Safari)
// gets the playlist as the element's source. Either way the seek bar holds the film's whole
// length from the first frame, and a seek anywhere plays from there once that part is made.

// The service waits up to 10 s for a segment still being converted, then answers 503 with
// "Retry-After: 2": a segment request gets longer than that before it counts as timed out, and
// a 503 is asked again 2 s later, for as long as a conversion of a long film may take to get
// there.
const segmentPolicy = {
  default: {
    maxTimeToFirstByteMs: 15000,
    maxLoadTimeMs: 60000,
    timeoutRetry: { maxNumRetry: 4, retryDelayMs: 0, maxRetryDelayMs: 0 },
    errorRetry: { maxNumRetry: 150, retryDelayMs: 2000, maxRetryDelayMs: 2000, backoff: 'linear' },
  },
};

const keepAliveMs = 10000;

const hasMediaSource = () => typeof MediaSource !== 'undefined' || typeof ManagedMediaSource !== 'undefined';
const playsHlsItself = (video) => video.canPlayType('application/vnd.apple.mpegurl') !== '';

// Whether this browser can play a live form at all.
export function livePlaybackSupported(video) {
  return hasMediaSource() || playsHlsItself(video);
}

export class LiveStream {
  // `video` plays the playlist at `url`. `onTracks()` runs when the playlist's audio and
  // subtitle renditions are known; `onError(error)` when it cannot go on.
  constructor(video, url, { onTracks = () => {}, onError = () => {} } = {}) {
    this.video = video;
    this.url = new URL(url, document.baseURI).href;
    this.onTracks = onTracks;
    this.onError = onError;
    this.hls = null;
    this.stopped = false;
  }

  async start() {
    if (!hasMediaSource()) {
      this.video.src = this.url;
      return;
    }
    let Hls;
    try {
      ({ default: Hls } = await import('./vendor/hls.min.mjs'));
    } catch (error) {
      if (!this.stopped) this.onError(error);
      return;
    }
    if (this.stopped) return;
    // No interstitials: their scheduler would start the element again on its own after a pause
    // that came right after the first play (an offer to resume holds it).
    const hls = new Hls({ fragLoadPolicy: segmentPolicy, backBufferLength: 60, enableInterstitialPlayback: false });
    this.hls = hls;
    let recovered = false;
    hls.on(Hls.Events.ERROR, (event, data) => {
      if (!data.fatal || this.stopped) return;
      if (data.type === Hls.ErrorTypes.MEDIA_ERROR && !recovered) {
        // A decoder hiccup: hls.js rebuilds the media source once and goes on.
        recovered = true;
        hls.recoverMediaError();
        return;
      }
      const status = data.response?.code ? ` (${data.response.code})` : '';
      this.onError(new Error(`${data.details}${status}`));
    });
    hls.on(Hls.Events.MANIFEST_PARSED, () => {
      hls.subtitleTrack = -1;
      this.onTracks();
    });
    hls.loadSource(this.url);
    hls.attachMedia(this.video);
    // The service keeps the live form's files while they are asked for; a paused player that
    // holds all it needs asks for nothing, so the playlist is asked for now and then.
    this.keepAlive = setInterval(() => fetch(this.url, { method: 'HEAD', cache: 'no-store' }).catch(() => {}), keepAliveMs);
  }

  stop() {
    this.stopped = true;
    clearInterval(this.keepAlive);
    this.hls?.destroy();
    this.hls = null;
  }

  // The playlist's audio renditions ({ lang, name } each, in the order of the film's audio
  // tracks); empty when it has only the sound inside its segments. Its subtitle renditions are
  // the same WebVTT the page shows in a <track> on the element, so hls.js leaves them off.
  get audioTracks() {
    return this.hls?.audioTracks || [];
  }

  // Plays rendition `index` of audioTracks from the same moment.
  set audioTrack(index) {
    if (this.hls) this.hls.audioTrack = index;
  }

}
