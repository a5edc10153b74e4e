// The player panel: plays a track from "/library/file", prepares an MKV first (with the job's
// progress), steps through a series' episodes, and runs Voice Sync previews, saved timings and
// corrected copies.

import { call, runJob, withQuery } from './api.js';
import { isMkv, offsetText } from './library.js';

const $ = (id) => document.getElementById(id);

export class Player {
  // `library` finds tracks and shows saved timings; `tools()` tells whether FFmpeg and FFprobe
  // are there.
  constructor(library, tools) {
    this.library = library;
    this.tools = tools;
    this.track = null;
    this.generation = 0;     // bumps on every new track, so stale polls stop
    this.syncGeneration = 0; // bumps on every new preview
    this.previewMs = 0;      // the offset the player currently plays
    this.episodes = [];
    this.video = $('video');
    this.audio = $('audio');

    $('prepare-button').addEventListener('click', () => this.prepareMkv());
    $('previous-episode').addEventListener('click', () => this.stepEpisode(-1));
    $('next-episode').addEventListener('click', () => this.stepEpisode(1));

    const slider = $('offset');
    let debounce = 0;
    // A preview starts once the slider rests, so stepping through offsets with the arrow keys
    // asks for one copy, not one per step.
    slider.addEventListener('input', () => {
      this.showOffset();
      clearTimeout(debounce);
      debounce = setTimeout(() => this.preview(), 450);
    });
    $('save-timing').addEventListener('click', () => this.saveTiming());
    $('make-corrected').addEventListener('click', () => this.makeCorrected());
  }

  get media() {
    return this.track?.mediaType === 'video' ? this.video : this.audio;
  }

  async play(track) {
    this.track = track;
    const generation = ++this.generation;
    this.syncGeneration++;
    this.previewMs = track.voiceSyncMs || 0;
    $('now-title').textContent = track.title;
    $('now-detail').textContent = `${track.artist} · ${track.album}`;
    for (const element of [this.video, this.audio]) {
      element.pause();
      element.removeAttribute('src');
      element.load();
    }
    this.video.hidden = track.mediaType !== 'video';
    this.audio.hidden = track.mediaType === 'video';
    this.setJob('prepare', null);
    $('prepare').hidden = true;
    this.setupVoiceSync(track);
    this.loadEpisodes(track, generation);

    if (!isMkv(track)) {
      this.setSource(withQuery('/library/file', { id: track.id }), { autoplay: true });
      return;
    }
    // An MKV plays once a browser-compatible copy exists. A GET only asks; it starts nothing.
    $('prepare').hidden = false;
    const button = $('prepare-button');
    if (!this.tools().mkvReady) {
      button.disabled = true;
      this.setJob('prepare', { message: 'This MKV needs FFmpeg and FFprobe before it can play; see the note at the top.' });
      return;
    }
    button.disabled = false;
    try {
      const reply = await call(withQuery('/library/mkv/prepare', { id: track.id, voiceSyncMs: this.previewMs }));
      if (generation !== this.generation) return;
      if (reply.preparation.status === 'ready') {
        $('prepare').hidden = true;
        this.setSource(reply.mediaUrl, { autoplay: true });
      } else {
        this.setJob('prepare', { message: 'This MKV needs a browser-compatible copy before it can play.' });
      }
    } catch (error) {
      if (generation === this.generation) this.setJob('prepare', { message: error.message, failed: true });
    }
  }

  async prepareMkv() {
    const track = this.track;
    const generation = this.generation;
    const params = { id: track.id, voiceSyncMs: this.previewMs };
    $('prepare-button').disabled = true;
    try {
      const reply = await runJob({
        start: () => call(withQuery('/library/mkv/prepare', params), { method: 'POST' }),
        poll: () => call(withQuery('/library/mkv/prepare', params)),
        onRecord: (r) => this.setJob('prepare', r.preparation),
        isCurrent: () => generation === this.generation,
      });
      if (!reply) return;
      if (reply.preparation.status === 'ready') {
        $('prepare').hidden = true;
        this.setSource(reply.mediaUrl, { autoplay: true });
      } else {
        $('prepare-button').disabled = false;
      }
    } catch (error) {
      if (generation !== this.generation) return;
      this.setJob('prepare', { message: error.message, failed: true });
      $('prepare-button').disabled = false;
    }
  }

  setSource(url, { autoplay = false, at = 0 } = {}) {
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

  // Shows a job's state in the panel `name` ("prepare", "sync" or "corrected"): the progress
  // bar while it runs, and the record's message under it.
  setJob(name, record) {
    const bar = $(`${name}-progress`);
    const message = $(`${name}-message`);
    if (!record) {
      bar.hidden = true;
      bar.value = 0;
      message.textContent = '';
      message.classList.remove('failed');
      return;
    }
    const running = record.status === 'preparing' || record.status === 'not-started';
    bar.hidden = !(running || record.status === 'ready') || record.progress === undefined;
    if (record.progress !== undefined) bar.value = record.progress;
    message.textContent = record.message || '';
    message.classList.toggle('failed', record.status === 'error' || record.failed === true);
  }

  async loadEpisodes(track, generation) {
    const nav = $('episodes');
    nav.hidden = true;
    this.episodes = [];
    if (!isMkv(track)) return;
    let reply;
    try {
      reply = await call(withQuery('/library/mkv/group', { id: track.id }));
    } catch {
      return;  // no series is shown; playback does not depend on it
    }
    if (generation !== this.generation) return;
    const ids = reply.series.count > 1 ? reply.series.ids : reply.folder.ids;
    if (ids.length < 2) return;
    this.episodes = ids;
    const at = ids.indexOf(track.id);
    $('episode-position').textContent = `Episode ${at + 1} of ${ids.length} in ${reply.series.name}`;
    $('previous-episode').disabled = at <= 0;
    $('next-episode').disabled = at < 0 || at >= ids.length - 1;
    const list = $('episode-list');
    list.replaceChildren(...ids.map((id) => {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'link';
      const episode = this.library.trackById(id);
      button.textContent = episode ? episode.title : id;
      if (id === track.id) button.setAttribute('aria-current', 'true');
      button.addEventListener('click', () => { if (episode) this.play(episode); });
      item.append(button);
      return item;
    }));
    nav.hidden = false;
  }

  stepEpisode(step) {
    const at = this.episodes.indexOf(this.track?.id);
    const next = this.library.trackById(this.episodes[at + step]);
    if (next) this.play(next);
  }

  // Voice Sync -------------------------------------------------------------------------------

  setupVoiceSync(track) {
    const panel = $('voicesync');
    panel.hidden = track.mediaType !== 'video';
    if (panel.hidden) return;
    const ready = this.tools().mkvReady;
    $('offset').value = String(track.voiceSyncMs || 0);
    this.showOffset();
    for (const id of ['offset', 'save-timing', 'make-corrected']) $(id).disabled = !ready;
    this.setJob('sync', ready ? null : { message: 'Voice Sync needs FFmpeg and FFprobe; see the note at the top.' });
    this.setJob('corrected', null);
  }

  offset() {
    return Number($('offset').value);
  }

  showOffset() {
    const text = offsetText(this.offset());
    $('offset-value').textContent = text;
    $('offset').setAttribute('aria-valuetext', text);
  }

  // Plays the current track with the slider's offset: an MKV's variant through the MKV prepare
  // endpoint, any other video through the local-video sync endpoint. The playback position is
  // kept across the switch.
  async preview() {
    const track = this.track;
    if (!track || track.mediaType !== 'video') return;
    const ms = this.offset();
    if (ms === this.previewMs && this.media.getAttribute('src')) return;
    const generation = ++this.syncGeneration;
    const isCurrent = () => generation === this.syncGeneration && track === this.track;
    const path = isMkv(track) ? '/library/mkv/prepare' : '/library/video/sync';
    const params = { id: track.id, voiceSyncMs: ms };
    try {
      const reply = await runJob({
        start: () => call(withQuery(path, params), { method: 'POST' }),
        poll: () => call(withQuery(path, params)),
        onRecord: (r) => this.setJob('sync', r.preparation),
        isCurrent,
      });
      if (!reply || reply.preparation.status !== 'ready') return;
      // Play on from the same moment, or from the start when the video had ended: the point of
      // a preview is to hear it.
      const at = this.media.ended ? 0 : this.media.currentTime || 0;
      this.previewMs = ms;
      $('prepare').hidden = true;
      this.setSource(reply.mediaUrl, { autoplay: true, at });
      this.setJob('sync', { status: 'ready', message: `Previewing ${offsetText(ms)}.` });
    } catch (error) {
      if (isCurrent()) this.setJob('sync', { message: error.message, failed: true });
    }
  }

  async saveTiming() {
    const track = this.track;
    const ms = this.offset();
    const path = isMkv(track) ? '/library/mkv/timing' : '/library/video/timing';
    try {
      const reply = await call(path, { method: 'POST', body: { id: track.id, voiceSyncMs: ms } });
      this.library.setSavedTiming(reply.id, reply.voiceSyncMs);
      this.setJob('sync', { message: `Saved timing: ${offsetText(reply.voiceSyncMs)}.` });
    } catch (error) {
      this.setJob('sync', { message: error.message, failed: true });
    }
  }

  async makeCorrected() {
    const track = this.track;
    const generation = this.generation;
    const params = { id: track.id, voiceSyncMs: this.offset() };
    const button = $('make-corrected');
    button.disabled = true;
    try {
      const reply = await runJob({
        start: () => call(withQuery('/library/video/corrected', params), { method: 'POST' }),
        poll: () => call(withQuery('/library/video/corrected', params)),
        onRecord: (r) => this.showCorrected(r),
        isCurrent: () => generation === this.generation,
        intervalMs: 600,
      });
      if (reply) this.showCorrected(reply);
    } catch (error) {
      if (generation === this.generation) this.setJob('corrected', { message: error.message, failed: true });
    } finally {
      button.disabled = false;
    }
  }

  showCorrected(reply) {
    const record = reply.preparation;
    this.setJob('corrected', record);
    const message = $('corrected-message');
    const name = document.createElement('span');
    name.className = 'file-name';
    name.textContent = reply.outputFile;
    message.append(document.createElement('br'), 'Copy: ', name);
    if (record.status === 'ready') {
      const link = document.createElement('a');
      link.href = withQuery('/library/video/file', { corrected: '1', id: record.id, voiceSyncMs: record.voiceSyncMs });
      link.textContent = 'Play or download the corrected copy';
      link.setAttribute('download', reply.outputFile);
      message.append(' ', link);
    }
  }
}
