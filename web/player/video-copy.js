// A video's browser-compatible copy: asks the service how the current video plays with its saved
// timing and chosen language, offers or starts the copy it needs with the job's progress (playing
// the part converted so far where it can), and makes the copy of a Voice Sync preview or of
// another language. An MKV's copies come from the MKV prepare endpoint, any other video's from
// the local-video sync endpoint.

import { call, runJob, withQuery } from '../api.js';
import { isMkv, offsetText } from '../library.js';
import { conversionWords, rememberConversionSpeed } from '../media-words.js';
import { ui } from './elements.js';
import { showJob } from './job-panel.js';

export const pathFor = (track) => (isMkv(track) ? '/library/mkv/prepare' : '/library/video/sync');

// How fast this computer converts, from the records of one job: how much of the film's length
// the progress covered in how long. Kept for the next estimate (media-words.js).
class SpeedMeter {
  constructor(track) {
    this.filmSeconds = (track.durationMs || 0) / 1000;
    this.first = null;
    this.last = null;
    this.kind = '';
  }

  see(record) {
    this.kind = conversionWords(record.message)?.kind || this.kind;
    if (record.status !== 'preparing' || !(record.progress > 0)) return;
    const point = { at: performance.now(), progress: record.progress };
    this.first ??= point;
    this.last = point;
  }

  finish() {
    const { first, last } = this;
    if (!this.filmSeconds || !first || !last || last.progress - first.progress < 20 || last.at - first.at < 2000) return;
    const film = this.filmSeconds * (last.progress - first.progress) / 100;
    rememberConversionSpeed(this.kind, film / ((last.at - first.at) / 1000));
  }
}

export class VideoCopy {
  constructor(playback) {
    this.playback = playback;
    ui.prepareButton.addEventListener('click', () => this.prepare());
    playback.on('track', () => {
      showJob('prepare', null);
      ui.prepare.hidden = true;
    });
  }

  // Shows the preparation panel with `message`; the button prepares when `ready`.
  offer(message, ready = true) {
    ui.prepareButton.disabled = !ready;
    ui.prepare.hidden = false;
    showJob('prepare', { message });
  }

  // Asks the service how `track` plays and plays it, starts the copy it needs at once when that
  // is quick (a timing or a language of a video a browser plays), or offers to prepare it. A GET
  // only asks; it starts nothing. Throws the service's refusal.
  async open(track, generation) {
    const playback = this.playback;
    ui.prepareButton.disabled = false;
    const path = pathFor(track);
    const wanted = playback.params(playback.previewMs);
    let reply = await call(withQuery(path, wanted));
    if (generation !== playback.generation) return;
    playback.tell('tracks', reply);
    const status = reply.preparation.status;
    if (status === 'ready') {
      playback.previewAudio = playback.audioTrack;
      playback.setSource(reply.mediaUrl, { autoplay: true });
      return;
    }
    if (status === 'preparing') {
      // Started earlier (another tab, a reload): follow it.
      ui.prepare.hidden = false;
      this.prepare();
      return;
    }
    // A local video a browser plays as it is answers "ready" at the original timing: then only
    // the timing or the language needs a copy, which takes seconds.
    let playable = isMkv(track) ? false : null;
    if (playable === null && (wanted.voiceSyncMs !== 0 || wanted.audio)) {
      reply = await call(withQuery(path, { id: track.id, voiceSyncMs: 0 }));
      if (generation !== playback.generation) return;
      playable = reply.preparation.status === 'ready' && reply.mediaUrl.startsWith('/library/file?');
    }
    if (playable) {
      const what = wanted.voiceSyncMs ? `your saved timing (${offsetText(wanted.voiceSyncMs)})` : 'the language you chose';
      this.offer(`Applying ${what}…`);
      this.prepare();
      return;
    }
    this.offer(isMkv(track)
      ? 'This MKV needs a browser-compatible copy before it can play.'
      : 'A browser cannot play this video\'s picture or sound as it is: it needs a browser-compatible copy first.');
  }

  // Starts (or follows) the copy the current video needs at its current offset and language,
  // with the job's progress, and plays it when it is ready.
  async prepare() {
    const playback = this.playback;
    const handover = playback.handover;
    const track = playback.track;
    const generation = playback.generation;
    const sync = playback.syncGeneration;
    const params = playback.params(playback.previewMs);
    const path = pathFor(track);
    // A conversion of an MKV at its own timing and first language can play while it runs.
    const canLive = isMkv(track) && params.voiceSyncMs === 0 && !params.audio;
    const live = canLive && handover.supported();
    if (canLive && !live) handover.explainUnsupported();
    const isCurrent = () => generation === playback.generation && sync === playback.syncGeneration;
    ui.prepareButton.disabled = true;
    const meter = new SpeedMeter(track);
    try {
      const reply = await runJob({
        start: () => call(withQuery(path, live ? { ...params, live: 1 } : params), { method: 'POST' }),
        poll: () => call(withQuery(path, params)),
        onRecord: (r) => {
          showJob('prepare', r.preparation);
          meter.see(r.preparation);
          if (live && r.preparation.liveUrl && !handover.element && isCurrent()) handover.start(r.preparation.liveUrl);
        },
        // Another track, or a preview asked for meanwhile, replaces this copy.
        isCurrent,
      });
      if (!reply) {
        if (generation === playback.generation) ui.prepareButton.disabled = false;
        return;
      }
      if (reply.preparation.status === 'ready') meter.finish();
      if (reply.preparation.status === 'ready' && handover.element && playback.audioTrack !== (params.audio || 0)) {
        // Another language was chosen in the live form meanwhile: it plays on there while the
        // copy in that language is made.
        this.prepare();
      } else if (reply.preparation.status === 'ready') {
        ui.prepare.hidden = true;
        playback.previewAudio = params.audio || 0;
        if (handover.element) await handover.moveToCopy(reply.mediaUrl, isCurrent);
        else playback.setSource(reply.mediaUrl, { autoplay: true });
      } else {
        handover.stop();
        ui.prepareButton.disabled = false;
      }
    } catch (error) {
      if (generation !== playback.generation) return;
      handover.stop();
      showJob('prepare', { error, place: 'prepare' });
      ui.prepareButton.disabled = false;
    }
  }

  // Plays the current video at `ms` with the chosen audio track, keeping the playback position
  // across the switch; the job is shown in the Voice Sync panel.
  async preview(ms) {
    const playback = this.playback;
    const track = playback.track;
    if (!track || track.mediaType !== 'video') return;
    const audio = playback.audioTrack;
    if (ms === playback.previewMs && audio === playback.previewAudio && playback.media.getAttribute('src')) return;
    const generation = ++playback.syncGeneration;
    const isCurrent = () => generation === playback.syncGeneration && track === playback.track;
    const path = pathFor(track);
    const params = playback.params(ms);
    try {
      const reply = await runJob({
        start: () => call(withQuery(path, params), { method: 'POST' }),
        poll: () => call(withQuery(path, params)),
        onRecord: (r) => showJob('sync', r.preparation),
        isCurrent,
      });
      if (!reply || reply.preparation.status !== 'ready') return;
      // Play on from the same moment, or from the start when the video had ended: the point of
      // a preview is to hear it.
      const media = playback.media;
      const at = media.ended ? 0 : media.currentTime || 0;
      playback.previewMs = ms;
      playback.previewAudio = audio;
      ui.prepare.hidden = true;
      playback.setSource(reply.mediaUrl, { autoplay: true, at });
      showJob('sync', { status: 'ready', message: `Previewing ${offsetText(ms)}.` });
    } catch (error) {
      if (isCurrent()) showJob('sync', { error, place: 'sync' });
    }
  }
}
