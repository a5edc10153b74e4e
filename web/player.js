// The player panel: plays a track from "/library/file", prepares an MKV first (with the job's
// progress), steps through a series' episodes, offers a video's audio languages and subtitles,
// and runs Voice Sync previews, saved timings and corrected copies.

import { call, runJob, withQuery } from './api.js';
import { isMkv, offsetText } from './library.js';

const $ = (id) => document.getElementById(id);

// The audio track and subtitles chosen for each video, kept in this browser: {id: {audio, subtitles}}.
const choicesKey = 'ovenna.trackChoices';

function savedChoice(id) {
  try {
    return JSON.parse(localStorage.getItem(choicesKey) || '{}')[id] || {};
  } catch {
    return {};
  }
}

function saveChoice(id, change) {
  try {
    const all = JSON.parse(localStorage.getItem(choicesKey) || '{}');
    all[id] = { ...(all[id] || {}), ...change };
    localStorage.setItem(choicesKey, JSON.stringify(all));
  } catch {
    // A browser without storage forgets the choice; playback does not depend on it.
  }
}

let languageNames = null;
try {
  languageNames = new Intl.DisplayNames([navigator.language || 'en'], { type: 'language' });
} catch {
  languageNames = null;
}

// "Japanese", or the code itself when the browser does not know it; empty for none.
function languageName(code) {
  if (!code) return '';
  try {
    return languageNames?.of(code) || code;
  } catch {
    return code;
  }
}

function audioLabel(track) {
  const name = languageName(track.language) || `Track ${track.track + 1}`;
  const title = track.title && track.title !== name ? ` – ${track.title}` : '';
  const channels = track.channels ? `, ${track.channels} ch` : '';
  return `${name}${title} (${(track.codec || 'unknown').toUpperCase()}${channels})`;
}

function subtitleLabel(track) {
  const name = languageName(track.language) || track.title || `Track ${track.track + 1}`;
  const title = track.title && track.title !== name && !track.external ? ` – ${track.title}` : '';
  const file = track.external ? ' (file)' : '';
  return track.url ? `${name}${title}${file}` : `${name}${title} (pictures; a browser cannot show them)`;
}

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
    this.audioTrack = 0;     // the audio track chosen for the current video
    this.previewAudio = 0;   // the audio track the player currently plays
    this.subtitles = [];     // the current video's subtitle tracks, as the service lists them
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
    $('audio-track').addEventListener('change', (event) => this.chooseAudio(Number(event.target.value)));
    $('subtitle-track').addEventListener('change', (event) => this.chooseSubtitles(event.target.value));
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
    this.audioTrack = track.mediaType === 'video' ? Number(savedChoice(track.id).audio) || 0 : 0;
    this.previewAudio = 0;
    this.showTracks(null);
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
      if (track.mediaType === 'video' && this.tools().mkvReady) this.loadVideoTracks(track, generation);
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
      const reply = await call(withQuery('/library/mkv/prepare', this.params(this.previewMs)));
      if (generation !== this.generation) return;
      this.showTracks(reply);
      this.previewAudio = this.audioTrack;
      if (reply.preparation.status === 'ready') {
        $('prepare').hidden = true;
        this.setSource(reply.mediaUrl, { autoplay: true });
      } else {
        this.setJob('prepare', { message: 'This MKV needs a browser-compatible copy before it can play.' });
      }
    } catch (error) {
      if (generation !== this.generation) return;
      if (error.status === 400 && this.audioTrack !== 0) {
        // The remembered track is gone (the file was replaced): start again with the first one.
        saveChoice(track.id, { audio: 0 });
        this.play(track);
        return;
      }
      this.setJob('prepare', { message: error.message, failed: true });
    }
  }

  // The query of a preview or preparation at `ms` with the chosen audio track; track 0 is left
  // out, so its URLs are the ones without a track.
  params(ms) {
    const params = { id: this.track.id, voiceSyncMs: ms };
    if (this.audioTrack) params.audio = this.audioTrack;
    return params;
  }

  // Another video than an MKV lists its tracks through the local-video endpoint; a remembered
  // audio track other than the first then plays through a preview.
  async loadVideoTracks(track, generation) {
    let reply;
    try {
      reply = await call(withQuery('/library/video/sync', this.params(this.previewMs)));
    } catch (error) {
      if (generation === this.generation && error.status === 400 && this.audioTrack !== 0) {
        saveChoice(track.id, { audio: 0 });
        this.audioTrack = 0;
        this.loadVideoTracks(track, generation);
      }
      return;
    }
    if (generation !== this.generation) return;
    this.showTracks(reply);
    if (this.audioTrack !== 0 || this.previewMs !== 0) this.preview(this.previewMs);
  }

  // Fills the language and subtitle menus from a reply's "audioTracks" and "subtitles"; null
  // empties them. The language menu appears only when there is a choice.
  showTracks(reply) {
    const audioTracks = reply?.audioTracks || [];
    this.subtitles = reply?.subtitles || [];
    const audioMenu = $('audio-track');
    audioMenu.replaceChildren(...audioTracks.map((track) => {
      const option = new Option(audioLabel(track), String(track.track));
      option.selected = track.track === this.audioTrack;
      return option;
    }));
    $('audio-choice').hidden = audioTracks.length < 2;

    const chosen = this.track ? savedChoice(this.track.id).subtitles : undefined;
    const subtitleMenu = $('subtitle-track');
    subtitleMenu.replaceChildren(new Option('Off', ''), ...this.subtitles.map((track) => {
      const option = new Option(subtitleLabel(track), String(track.track));
      option.disabled = !track.url;
      return option;
    }));
    subtitleMenu.value = this.subtitles.some((t) => t.url && String(t.track) === String(chosen)) ? String(chosen) : '';
    $('subtitle-choice').hidden = this.subtitles.length === 0;
    $('tracks').hidden = $('audio-choice').hidden && $('subtitle-choice').hidden;
    this.applySubtitles();
  }

  chooseAudio(track) {
    if (!this.track) return;
    this.audioTrack = track;
    saveChoice(this.track.id, { audio: track });
    // Not playing yet (an MKV still to prepare): the preparation takes the choice.
    if (this.media.getAttribute('src')) this.preview(this.previewMs);
  }

  chooseSubtitles(value) {
    if (!this.track) return;
    saveChoice(this.track.id, { subtitles: value });
    this.applySubtitles();
  }

  // One <track> element for the chosen subtitles, shown at once; none for "Off". Subtitles follow
  // the picture, so a change of source (a preview) keeps them.
  applySubtitles() {
    for (const element of this.video.querySelectorAll('track')) element.remove();
    const value = $('subtitle-track').value;
    const chosen = this.subtitles.find((t) => t.url && String(t.track) === value);
    if (!chosen) return;
    const element = document.createElement('track');
    element.kind = 'subtitles';
    element.src = chosen.url;
    element.label = subtitleLabel(chosen);
    if (chosen.language) element.srclang = chosen.language;
    element.default = true;
    this.video.append(element);
    element.track.mode = 'showing';
  }

  async prepareMkv() {
    const track = this.track;
    const generation = this.generation;
    const params = this.params(this.previewMs);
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
        this.previewAudio = params.audio || 0;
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
  async preview(ms = this.offset()) {
    const track = this.track;
    if (!track || track.mediaType !== 'video') return;
    const audio = this.audioTrack;
    if (ms === this.previewMs && audio === this.previewAudio && this.media.getAttribute('src')) return;
    const generation = ++this.syncGeneration;
    const isCurrent = () => generation === this.syncGeneration && track === this.track;
    const path = isMkv(track) ? '/library/mkv/prepare' : '/library/video/sync';
    const params = this.params(ms);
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
      this.previewAudio = audio;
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
    // An MKV's offset counts as played when the preview of the chosen track exists.
    const path = isMkv(track)
      ? (this.previewAudio ? withQuery('/library/mkv/timing', { audio: this.previewAudio }) : '/library/mkv/timing')
      : '/library/video/timing';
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
    const params = this.params(this.offset());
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
      const query = { corrected: '1', id: record.id, voiceSyncMs: record.voiceSyncMs };
      if (this.audioTrack) query.audio = this.audioTrack;
      link.href = withQuery('/library/video/file', query);
      link.textContent = 'Play or download the corrected copy';
      link.setAttribute('download', reply.outputFile);
      message.append(' ', link);
    }
  }
}
