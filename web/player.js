// The player panel: plays a track from "/library/file", or a video through a browser-compatible
// copy when the service says it needs one (an MKV, sound a browser cannot decode, a saved
// timing), with the job's progress; plays on through a queue; steps through a series' episodes,
// offers a video's audio languages and subtitles, and runs Voice Sync previews, saved timings
// and corrected copies. Every failure is told in a sentence, with the service's words below it.

import { ServiceError, call, runJob, withQuery } from './api.js';
import { isMkv, offsetText } from './library.js';
import { explain, showFailure, showMessage } from './messages.js';
import { LiveStream, livePlaybackSupported } from './live.js';
import { PlayQueue } from './queue.js';

const $ = (id) => document.getElementById(id);

// "1:05:09" or "4:07".
function clock(seconds) {
  const whole = Math.floor(seconds || 0);
  const h = Math.floor(whole / 3600), m = Math.floor((whole % 3600) / 60), s = whole % 60;
  const two = (n) => String(n).padStart(2, '0');
  return h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// Shuffle and repeat, kept in this browser.
const queueKey = 'ovenna.queue';

function loadQueueSettings() {
  try {
    return JSON.parse(localStorage.getItem(queueKey) || '{}');
  } catch {
    return {};
  }
}

function saveQueueSettings(settings) {
  try {
    localStorage.setItem(queueKey, JSON.stringify(settings));
  } catch {
    // Forgotten at the next visit; nothing else depends on it.
  }
}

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
  // `onRescan()` scans the library folder again and resolves when the new list is on screen.
  constructor(library, tools, { onRescan } = {}) {
    this.library = library;
    this.tools = tools;
    this.onRescan = onRescan;
    this.queue = new PlayQueue();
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
    this.live = null;        // { element, stream } while the part converted so far plays

    $('prepare-button').addEventListener('click', () => this.prepare());
    this.setupQueue();
    for (const element of [this.video, this.audio]) {
      element.addEventListener('error', () => this.onMediaError(element));
      element.addEventListener('ended', () => this.onEnded(element));
    }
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
    if (this.live) return this.live.element;
    return this.track?.mediaType === 'video' ? this.video : this.audio;
  }

  // Plays `track`. `queue`, when given, is the list it was chosen from, which plays on after it;
  // without one the current queue stays (an episode, a step through the queue).
  async play(track, queue) {
    if (queue) this.queue.replace(queue, track);
    else this.queue.moveTo(track);
    this.showQueue();
    this.track = track;
    const generation = ++this.generation;
    this.syncGeneration++;
    this.previewMs = track.voiceSyncMs || 0;
    this.audioTrack = track.mediaType === 'video' ? Number(savedChoice(track.id).audio) || 0 : 0;
    this.previewAudio = 0;
    this.showTracks(null);
    this.clearPlayError();
    $('now-title').textContent = track.title;
    $('now-detail').textContent = `${track.artist} · ${track.album}`;
    this.showSessionMetadata(track);
    this.stopLive();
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

    const ready = this.tools().mkvReady;
    if (track.mediaType !== 'video' || (!isMkv(track) && !ready)) {
      // Music plays as it is; without FFmpeg nobody can tell whether a video needs a copy.
      this.setSource(withQuery('/library/file', { id: track.id }), { autoplay: true });
      return;
    }
    $('prepare-button').disabled = !ready;
    if (!ready) {
      $('prepare').hidden = false;
      this.setJob('prepare', { message: 'This MKV needs FFmpeg and FFprobe before it can play; see the note at the top.' });
      return;
    }
    try {
      await this.openVideo(track, generation);
    } catch (error) {
      if (generation !== this.generation) return;
      if (error.status === 400 && this.audioTrack !== 0) {
        // The remembered track is gone (the file was replaced): start again with the first one.
        saveChoice(track.id, { audio: 0 });
        this.play(track);
        return;
      }
      if (!isMkv(track) && (error.status === 409 || error.status === 503)) {
        // FFprobe could not tell (or is gone): the browser may still play the file as it is, and
        // says so if it cannot.
        this.setSource(withQuery('/library/file', { id: track.id }), { autoplay: true });
        return;
      }
      this.showPlayError(error, 'play');
    }
  }

  // Asks the service how this video plays with its saved timing and chosen language, and plays
  // it, starts the copy it needs at once when that is quick (a timing or a language of a video
  // a browser plays), or offers to prepare it. A GET only asks; it starts nothing.
  async openVideo(track, generation) {
    const path = isMkv(track) ? '/library/mkv/prepare' : '/library/video/sync';
    const wanted = this.params(this.previewMs);
    let reply = await call(withQuery(path, wanted));
    if (generation !== this.generation) return;
    this.showTracks(reply);
    const status = reply.preparation.status;
    if (status === 'ready') {
      this.previewAudio = this.audioTrack;
      this.setSource(reply.mediaUrl, { autoplay: true });
      return;
    }
    if (status === 'preparing') {
      // Started earlier (another tab, a reload): follow it.
      $('prepare').hidden = false;
      this.prepare();
      return;
    }
    // A local video a browser plays as it is answers "ready" at the original timing: then only
    // the timing or the language needs a copy, which takes seconds.
    let playable = isMkv(track) ? false : null;
    if (playable === null && (wanted.voiceSyncMs !== 0 || wanted.audio)) {
      reply = await call(withQuery(path, { id: track.id, voiceSyncMs: 0 }));
      if (generation !== this.generation) return;
      playable = reply.preparation.status === 'ready' && reply.mediaUrl.startsWith('/library/file?');
    }
    $('prepare').hidden = false;
    if (playable) {
      const what = wanted.voiceSyncMs ? `your saved timing (${offsetText(wanted.voiceSyncMs)})` : 'the language you chose';
      this.setJob('prepare', { message: `Applying ${what}…` });
      this.prepare();
      return;
    }
    this.setJob('prepare', {
      message: isMkv(track)
        ? 'This MKV needs a browser-compatible copy before it can play.'
        : 'A browser cannot play this video\'s picture or sound as it is: it needs a browser-compatible copy first.',
    });
  }

  // The query of a preview or preparation at `ms` with the chosen audio track; track 0 is left
  // out, so its URLs are the ones without a track.
  params(ms) {
    const params = { id: this.track.id, voiceSyncMs: ms };
    if (this.audioTrack) params.audio = this.audioTrack;
    return params;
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

  // Starts (or follows) the copy the current video needs at its current offset and language,
  // with the job's progress, and plays it when it is ready.
  async prepare() {
    const track = this.track;
    const generation = this.generation;
    const sync = this.syncGeneration;
    const params = this.params(this.previewMs);
    const path = isMkv(track) ? '/library/mkv/prepare' : '/library/video/sync';
    // A conversion of an MKV at its own timing and first language can play while it runs.
    const live = isMkv(track) && params.voiceSyncMs === 0 && !params.audio && livePlaybackSupported(this.video);
    const isCurrent = () => generation === this.generation && sync === this.syncGeneration;
    $('prepare-button').disabled = true;
    try {
      const reply = await runJob({
        start: () => call(withQuery(path, live ? { ...params, live: 1 } : params), { method: 'POST' }),
        poll: () => call(withQuery(path, params)),
        onRecord: (r) => {
          this.setJob('prepare', r.preparation);
          if (live && r.preparation.liveUrl && !this.live && isCurrent()) this.startLive(r.preparation.liveUrl);
        },
        // Another track, or a preview asked for meanwhile, replaces this copy.
        isCurrent,
      });
      if (!reply) {
        if (generation === this.generation) $('prepare-button').disabled = false;
        return;
      }
      if (reply.preparation.status === 'ready') {
        $('prepare').hidden = true;
        this.previewAudio = params.audio || 0;
        if (this.live) await this.moveToCopy(reply.mediaUrl, isCurrent);
        else this.setSource(reply.mediaUrl, { autoplay: true });
      } else {
        this.stopLive();
        $('prepare-button').disabled = false;
      }
    } catch (error) {
      if (generation !== this.generation) return;
      this.stopLive();
      this.setJob('prepare', { error, place: 'prepare' });
      $('prepare-button').disabled = false;
    }
  }

  // Plays the part of the video converted so far, in an element of its own in front of the
  // player's, while the preparation goes on. Voice Sync waits for the finished copy.
  startLive(url) {
    const element = document.createElement('video');
    element.id = 'live-video';
    element.controls = true;
    element.playsInline = true;
    element.muted = this.video.muted;
    element.volume = this.video.volume;
    const note = $('live-note');
    const stream = new LiveStream(element, url, {
      onChange: () => {
        if (this.live?.stream !== stream) return;
        note.textContent = stream.ended
          ? 'Playing the converted video while the copy is saved.'
          : `Playing while it converts: the seek bar reaches the ${clock(stream.convertedSeconds)} converted so far.`;
      },
      onError: (error) => {
        if (this.live?.stream !== stream) return;
        this.stopLive();
        this.showPlayError(new ServiceError(0, String(error?.message || error)), 'play');
      },
    });
    element.addEventListener('waiting', () => {
      if (this.live?.stream === stream && !stream.ended && element.currentTime >= stream.convertedSeconds - 0.5) {
        note.textContent = `Waiting for the conversion to pass ${clock(element.currentTime)}…`;
      }
    });
    element.addEventListener('playing', () => stream.onChange());
    this.live = { element, stream };
    this.video.hidden = true;
    this.video.before(element);
    note.hidden = false;
    note.textContent = 'Playing while it converts.';
    for (const id of ['offset', 'save-timing', 'make-corrected']) $(id).disabled = true;
    stream.start();
    element.play().catch(() => {});
  }

  // Ends the live form: its element goes and the player's own comes back.
  stopLive() {
    const live = this.live;
    if (!live) return;
    this.live = null;
    live.stream.stop();
    live.element.pause();
    live.element.remove();
    $('live-note').hidden = true;
    if (this.track?.mediaType === 'video') this.video.hidden = false;
    const ready = this.tools().mkvReady;
    for (const id of ['offset', 'save-timing', 'make-corrected']) $(id).disabled = !ready;
  }

  // Moves from the live form to the finished copy at the same moment: the copy loads and seeks
  // behind the live picture, which stays on screen until the copy plays.
  async moveToCopy(url, isCurrent) {
    const { element } = this.live;
    const video = this.video;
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
    this.stopLive();
    if (!ok) {
      // The copy failed to load behind the scenes: let the usual path tell why.
      this.setSource(url, { autoplay: playing, at });
      return;
    }
    if (playing) video.play().catch(() => {});
  }

  setSource(url, { autoplay = false, at = 0 } = {}) {
    this.stopLive();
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
  // bar while it runs, and the record's message under it. A record that reads "error", or
  // { error, place } for a refused request, is told as a failure.
  setJob(name, record) {
    const bar = $(`${name}-progress`);
    const message = $(`${name}-message`);
    if (!record) {
      bar.hidden = true;
      bar.value = 0;
      showMessage(message);
      return;
    }
    if (record.error) {
      bar.hidden = true;
      showFailure(message, explain(record.error, record.place));
      return;
    }
    const running = record.status === 'preparing' || record.status === 'not-started';
    bar.hidden = !(running || record.status === 'ready') || record.progress === undefined;
    if (record.progress !== undefined) bar.value = record.progress;
    if (record.status === 'error') {
      bar.hidden = true;
      showFailure(message, explain({ message: record.message }, name));
      return;
    }
    showMessage(message, record.message || '');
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

  // Failures and the queue -------------------------------------------------------------------

  clearPlayError() {
    const box = $('play-error');
    box.hidden = true;
    box.replaceChildren();
  }

  // Shows why the current track does not play (a refusal of `place`), with a way forward: a
  // rescan when the file is gone.
  showPlayError(error, place = 'play') {
    this.showExplainedFailure(explain(error, place));
  }

  showExplainedFailure(explained) {
    const box = $('play-error');
    const extra = [];
    if (explained.gone && this.onRescan) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Rescan the library';
      button.addEventListener('click', async () => {
        button.disabled = true;
        try {
          await this.onRescan();
          this.clearPlayError();
        } catch (rescanError) {
          this.showPlayError(rescanError, 'root');
        }
      });
      extra.push(button);
    }
    showFailure(box, explained, ...extra);
    box.hidden = false;
  }

  // The element cannot play its source. Asks the service for the same address to tell a file
  // that is gone, a service that stopped and a format this browser cannot play apart.
  async onMediaError(element) {
    const url = element.getAttribute('src');
    if (!url || element !== this.media) return;
    const generation = this.generation;
    const decoderText = element.error?.message || '';
    let explained;
    try {
      const reply = await fetch(url, { headers: { Range: 'bytes=0-0' }, cache: 'no-store' });
      explained = reply.ok
        ? { sentence: 'This browser cannot play this file\'s format.', detail: decoderText || 'the browser could not decode this file' }
        : explain(new ServiceError(reply.status, (await reply.text()).trim() || `${reply.status} ${reply.statusText}`), 'play');
    } catch {
      explained = explain(new ServiceError(0, ''), 'play');
    }
    if (generation !== this.generation || element.getAttribute('src') !== url) return;
    this.showExplainedFailure(explained);
  }

  // The end of a song plays the next one. A video stays on its last picture (Voice Sync and
  // corrected copies are worked on there, and the next row of the list is seldom the next part of
  // a film); Next and the episode list move on.
  onEnded(element) {
    if (element !== this.media) return;
    if (this.queue.repeat === 'one') {
      element.currentTime = 0;
      element.play().catch(() => {});
      return;
    }
    if (this.track.mediaType === 'video') return;
    const next = this.queue.step(1);
    if (next) this.play(this.library.trackById(next.id) || next);
  }

  step(direction) {
    // "Previous" a few seconds into a track starts it again, as players do.
    if (direction < 0 && this.media.currentTime > 3) {
      this.media.currentTime = 0;
      return;
    }
    const next = this.queue.step(direction);
    if (next) this.play(this.library.trackById(next.id) || next);
  }

  setupQueue() {
    const settings = loadQueueSettings();
    this.queue.setShuffle(settings.shuffle === true);
    this.queue.repeat = ['off', 'all', 'one'].includes(settings.repeat) ? settings.repeat : 'off';
    $('previous-track').addEventListener('click', () => this.step(-1));
    $('next-track').addEventListener('click', () => this.step(1));
    $('shuffle').addEventListener('click', () => {
      this.queue.setShuffle(!this.queue.shuffle);
      saveQueueSettings({ shuffle: this.queue.shuffle, repeat: this.queue.repeat });
      this.showQueue();
    });
    $('repeat').addEventListener('click', () => {
      this.queue.repeat = { off: 'all', all: 'one', one: 'off' }[this.queue.repeat];
      saveQueueSettings({ shuffle: this.queue.shuffle, repeat: this.queue.repeat });
      this.showQueue();
    });
    // Lock screens, headsets and media keys.
    const session = navigator.mediaSession;
    if (!session) return;
    const actions = {
      play: () => this.media.play().catch(() => {}),
      pause: () => this.media.pause(),
      previoustrack: () => this.step(-1),
      nexttrack: () => this.step(1),
      seekbackward: (details) => { this.media.currentTime = Math.max(0, this.media.currentTime - (details.seekOffset || 10)); },
      seekforward: (details) => { this.media.currentTime += details.seekOffset || 10; },
      seekto: (details) => { this.media.currentTime = details.seekTime; },
    };
    for (const [action, handler] of Object.entries(actions)) {
      try {
        session.setActionHandler(action, handler);
      } catch {
        // An action this browser does not know.
      }
    }
  }

  showQueue() {
    const queue = this.queue;
    $('transport').hidden = queue.length === 0;
    $('previous-track').disabled = !queue.has(-1);
    $('next-track').disabled = !queue.has(1);
    $('shuffle').setAttribute('aria-pressed', String(queue.shuffle));
    $('repeat').setAttribute('aria-pressed', String(queue.repeat !== 'off'));
    $('repeat').textContent = { off: 'Repeat off', all: 'Repeat all', one: 'Repeat one' }[queue.repeat];
    $('queue-position').textContent = queue.length > 1 ? `${queue.position + 1} of ${queue.length}` : '';
  }

  showSessionMetadata(track) {
    if (!navigator.mediaSession || typeof MediaMetadata === 'undefined') return;
    navigator.mediaSession.metadata = new MediaMetadata({
      title: track.title,
      artist: track.artist,
      album: track.album,
      artwork: [{ src: 'icon-192.png', sizes: '192x192', type: 'image/png' }, { src: 'icon-512.png', sizes: '512x512', type: 'image/png' }],
    });
  }

  // Another video of the library in the same folder and with the same name but for its
  // extension ("Film.mkv" beside "Film.mp4"): both would have the same corrected copy.
  namesake() {
    const stem = (id) => id.replace(/\.[^./]*$/, '').toLowerCase();
    const own = stem(this.track.id);
    return this.library.tracks.find((t) => t.id !== this.track.id && t.mediaType === 'video' && stem(t.id) === own) || null;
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
      if (isCurrent()) this.setJob('sync', { error, place: 'sync' });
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
      this.setJob('sync', { error, place: 'save' });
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
      if (generation === this.generation) this.setJob('corrected', { error, place: 'corrected' });
    } finally {
      button.disabled = false;
    }
  }

  showCorrected(reply) {
    const record = reply.preparation;
    this.setJob('corrected', record);
    const message = $('corrected-message');
    const twin = record.status === 'error' && /^A corrected copy already exists/.test(record.message || '') && this.namesake();
    if (twin) {
      const hint = document.createElement('span');
      hint.className = 'sentence';
      hint.textContent = `“${twin.id.split('/').pop()}” in the same folder shares this video's name, and so would its ` +
        'corrected copy: the file there may be that video\'s copy. Move or rename it (or rename one of the two videos), then create the copy again.';
      message.querySelector('.sentence')?.after(hint);
    }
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
