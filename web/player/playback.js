// What plays now: the current track, the media element it plays in and the source it plays,
// with the generations that tell a reply for an older track or preview from a current one. The
// player's parts read this state and follow its events (detail in brackets):
//   "track"  ({ track, generation })  a new track was chosen: each part resets for it
//   "tracks" (reply)                  a reply listed the video's audio tracks and subtitles
//   "live"   ({ playing })            the live form of a preparation began or ended
//   "ended"  ({ element })            the current element played to its end

import { savedChoice } from './choices.js';
import { ui } from './elements.js';
import { explainMediaError } from './failures.js';
import { LiveHandover } from './handover.js';

export class Playback extends EventTarget {
  // `failures` tells why something does not play.
  constructor(failures) {
    super();
    this.failures = failures;
    this.track = null;
    this.generation = 0;     // bumps on every new track, so stale polls stop
    this.syncGeneration = 0; // bumps on every new preview
    this.previewMs = 0;      // the offset the player currently plays
    this.audioTrack = 0;     // the audio track chosen for the current video
    this.previewAudio = 0;   // the audio track the player currently plays
    this.video = ui.video;
    this.audio = ui.audio;
    this.handover = new LiveHandover(this, failures);
    for (const element of [this.video, this.audio]) {
      element.addEventListener('error', () => this.onMediaError(element));
      element.addEventListener('ended', () => {
        if (element === this.media) this.tell('ended', { element });
      });
    }
  }

  // `listener(detail)` runs on each event `name`.
  on(name, listener) {
    this.addEventListener(name, (event) => listener(event.detail));
  }

  tell(name, detail) {
    this.dispatchEvent(new CustomEvent(name, { detail }));
  }

  // The element that plays now: the live form's while it plays, else the track's own.
  get media() {
    return this.handover.element || (this.track?.mediaType === 'video' ? this.video : this.audio);
  }

  // Makes `track` the current one: what played before stops and each part resets ("track").
  // Returns the track's generation.
  begin(track) {
    this.track = track;
    const generation = ++this.generation;
    this.syncGeneration++;
    this.previewMs = track.voiceSyncMs || 0;
    this.audioTrack = track.mediaType === 'video' ? Number(savedChoice(track.id).audio) || 0 : 0;
    this.previewAudio = 0;
    this.failures.clear();
    this.handover.stop();
    for (const element of [this.video, this.audio]) {
      element.pause();
      element.removeAttribute('src');
      element.load();
    }
    this.video.hidden = track.mediaType !== 'video';
    this.audio.hidden = track.mediaType === 'video';
    this.tell('track', { track, generation });
    return generation;
  }

  // Stops what plays and forgets it (its file left the library); what the player says about it
  // stays until the next track.
  stop() {
    this.track = null;
    this.generation++;
    this.syncGeneration++;
    this.handover.stop();
    for (const element of [this.video, this.audio]) {
      element.pause();
      element.removeAttribute('src');
      element.load();
    }
  }

  // The query of a preview or preparation at `ms` with the chosen audio track; track 0 is left
  // out, so its URLs are the ones without a track.
  params(ms) {
    const params = { id: this.track.id, voiceSyncMs: ms };
    if (this.audioTrack) params.audio = this.audioTrack;
    return params;
  }

  // Plays `url` in the current element, from `at` seconds.
  setSource(url, { autoplay = false, at = 0 } = {}) {
    this.handover.stop();
    const media = this.media;
    media.src = url;
    if (at > 0) {
      media.addEventListener('loadedmetadata', () => { media.currentTime = Math.min(at, media.duration || at); }, { once: true });
    }
    if (autoplay) {
      // A browser may refuse to start sound without a gesture; the controls are there.
      media.play().catch(() => {});
    }
  }

  // The element cannot play its source: tells why, unless another track or source came meanwhile.
  async onMediaError(element) {
    const url = element.getAttribute('src');
    if (!url || element !== this.media) return;
    const generation = this.generation;
    const explained = await explainMediaError(element, url);
    if (generation !== this.generation || element.getAttribute('src') !== url) return;
    this.failures.showExplained(explained);
  }
}
