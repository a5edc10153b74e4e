// The live hand-over: while a preparation converts a video, its live form (the whole film, made
// as it is asked for) plays in an element of its own in front of the player's (through live.js);
// once the copy is ready, the player's element takes over at the same moment. Voice Sync waits
// for the finished copy: the start and the end are told as "live" events of the playback, and
// again once the live form's audio and subtitle renditions are known.

import { ServiceError } from '../api.js';
import { LiveStream, livePlaybackSupported } from '../live.js';
import { liveVideoId, ui } from './elements.js';

// "1:05:09" or "4:07".
function clock(seconds) {
  const whole = Math.floor(seconds || 0);
  const h = Math.floor(whole / 3600), m = Math.floor((whole % 3600) / 60), s = whole % 60;
  const two = (n) => String(n).padStart(2, '0');
  return h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export class LiveHandover {
  constructor(playback, failures) {
    this.playback = playback;
    this.failures = failures;
    this.live = null;        // { element, stream } while the live form plays
  }

  // The live form's element while it plays, else null.
  get element() {
    return this.live?.element || null;
  }

  // Whether this browser can play a live form at all.
  supported() {
    return livePlaybackSupported(this.playback.video);
  }

  // Plays the live form at `url`.
  start(url) {
    const video = this.playback.video;
    const element = document.createElement('video');
    element.id = liveVideoId;
    element.controls = true;
    element.playsInline = true;
    element.muted = video.muted;
    element.volume = video.volume;
    const note = ui.liveNote;
    const playing = 'Playing while it converts: the copy is being made, and a seek anywhere converts that part first.';
    const stream = new LiveStream(element, url, {
      onTracks: () => {
        if (this.live?.stream === stream) this.playback.tell('live', { playing: true });
      },
      onError: (error) => {
        if (this.live?.stream !== stream) return;
        this.stop();
        this.failures.show(new ServiceError(0, String(error?.message || error)), 'play');
      },
    });
    element.addEventListener('waiting', () => {
      if (this.live?.stream === stream) note.textContent = `Converting from ${clock(element.currentTime)}…`;
    });
    element.addEventListener('playing', () => {
      if (this.live?.stream === stream) note.textContent = playing;
    });
    this.live = { element, stream };
    video.hidden = true;
    video.before(element);
    note.hidden = false;
    note.textContent = playing;
    this.playback.tell('live', { playing: true });
    // Started once the element has its source, so that what waits for a track's first play (an
    // offer to resume) sees it.
    stream.start().then(() => {
      if (this.live?.stream === stream) element.play().catch(() => {});
    });
  }

  // Plays the live form's rendition of the video's audio track `track` (the replies' numbering)
  // from the same moment; false when the live form has no renditions to choose from.
  chooseAudio(track) {
    const stream = this.live?.stream;
    if (!stream || stream.audioTracks.length < 2 || !(track < stream.audioTracks.length)) return false;
    stream.audioTrack = track;
    return true;
  }

  // Tells that this browser plays the video only once its copy is made.
  explainUnsupported() {
    ui.liveNote.hidden = false;
    ui.liveNote.textContent = 'This browser cannot play a video while it converts (it has neither Media Source Extensions nor HLS of its own): it plays here once the copy is made.';
  }

  // Ends the live form: its element goes and the player's own comes back.
  stop() {
    ui.liveNote.hidden = true;
    const live = this.live;
    if (!live) return;
    this.live = null;
    live.stream.stop();
    live.element.pause();
    live.element.remove();
    if (this.playback.track?.mediaType === 'video') this.playback.video.hidden = false;
    this.playback.tell('live', { playing: false });
  }

  // Moves from the live form to the finished copy at `url` at the same moment: the copy loads and
  // seeks behind the live picture, which stays on screen until the copy plays. `isCurrent()`
  // false stops the move (another track or preview came).
  async moveToCopy(url, isCurrent) {
    const { element } = this.live;
    const video = this.playback.video;
    video.src = url;
    const settled = (event) => new Promise((resolve) => {
      const done = (ok) => { video.removeEventListener(event, yes); video.removeEventListener('error', no); resolve(ok); };
      const yes = () => done(true);
      const no = () => done(false);
      video.addEventListener(event, yes, { once: true });
      video.addEventListener('error', no, { once: true });
    });
    let ok = await settled('loadedmetadata');
    // Twice: the first seek loads the data, the second lands where the live picture is by then.
    for (let i = 0; ok && i < 2 && isCurrent(); i++) {
      video.currentTime = element.currentTime;
      ok = await settled('seeked');
    }
    if (!isCurrent() || !this.live) return;
    const playing = !element.paused;
    const at = element.currentTime;
    this.stop();
    if (!ok) {
      // The copy failed to load behind the scenes: let the usual path tell why.
      this.playback.setSource(url, { autoplay: playing, at });
      return;
    }
    if (playing) video.play().catch(() => {});
  }
}
