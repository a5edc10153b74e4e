// The language and subtitle menus of a video, filled from a reply's "audioTracks" and
// "subtitles" (a "tracks" event of the playback). The choices are kept per video in this
// browser; the chosen subtitles are shown over the picture, with their timing: a slider that
// moves their cues at once and saves the offset with the video, and "Fit to speech", which asks
// the service for the timing that lays them on the speech of the chosen language.

import { audioTrackDetail, audioTrackWords } from '../media-words.js';
import { call, withQuery } from '../api.js';
import { offsetText } from '../library.js';
import { explain, showFailure, showMessage } from '../messages.js';
import { saveChoice, savedChoice } from './choices.js';
import { ui } from './elements.js';
import { confidenceWord, pollSuggestion } from './suggestions.js';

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

// "English 5.1 (AC3)"; the technical line is the option's tooltip.
function audioLabel(track) {
  return audioTrackWords(track, languageName(track.language));
}

function subtitleLabel(track) {
  const name = languageName(track.language) || track.title || `Track ${track.track + 1}`;
  const title = track.title && track.title !== name && !track.external ? ` – ${track.title}` : '';
  const file = track.external ? ' (file)' : '';
  return track.url ? `${name}${title}${file}` : `${name}${title} (pictures; a browser cannot show them)`;
}

export class TrackMenus {
  // `onAudio()` plays the current video with the audio track just chosen.
  constructor(playback, { onAudio }) {
    this.playback = playback;
    this.onAudio = onAudio;
    this.subtitles = [];     // the current video's subtitle tracks, as the service lists them
    ui.audioTrack.addEventListener('change', (event) => this.chooseAudio(Number(event.target.value)));
    ui.subtitleTrack.addEventListener('change', (event) => this.chooseSubtitles(event.target.value));
    this.chosen = null;                    // the subtitle track shown
    this.loaded = { offsetMs: 0, rate: 1 }; // the timing its loaded cues have
    this.rate = 1;                          // the rate of the timing on the slider
    this.fitting = 0;                       // the generation of the last "Fit to speech"
    ui.subtitleOffset.addEventListener('input', () => this.retimeCues());
    ui.subtitleOffset.addEventListener('change', () => this.saveSubtitleTiming());
    ui.fitSubtitles.addEventListener('click', () => this.fitToSpeech());
    playback.on('track', () => this.show(null));
    playback.on('tracks', (reply) => this.show(reply));
    // The live form plays in an element of its own: the subtitles go with the picture.
    playback.on('live', () => this.applySubtitles());
  }

  // Fills the menus from `reply`; null empties them. The language menu appears only when there
  // is a choice.
  show(reply) {
    const playback = this.playback;
    const audioTracks = reply?.audioTracks || [];
    this.subtitles = reply?.subtitles || [];
    ui.audioTrack.replaceChildren(...audioTracks.map((track) => {
      const option = new Option(audioLabel(track), String(track.track));
      option.title = audioTrackDetail(track);
      option.selected = track.track === playback.audioTrack;
      return option;
    }));
    ui.audioChoice.hidden = audioTracks.length < 2;

    const chosen = playback.track ? savedChoice(playback.track.id).subtitles : undefined;
    const subtitleMenu = ui.subtitleTrack;
    subtitleMenu.replaceChildren(new Option('Off', ''), ...this.subtitles.map((track) => {
      const option = new Option(subtitleLabel(track), String(track.track));
      option.disabled = !track.url;
      return option;
    }));
    subtitleMenu.value = this.subtitles.some((t) => t.url && String(t.track) === String(chosen)) ? String(chosen) : '';
    ui.subtitleChoice.hidden = this.subtitles.length === 0;
    ui.tracks.hidden = ui.audioChoice.hidden && ui.subtitleChoice.hidden;
    this.applySubtitles();
  }

  chooseAudio(track) {
    const playback = this.playback;
    if (!playback.track) return;
    playback.audioTrack = track;
    saveChoice(playback.track.id, { audio: track });
    // Not playing yet (an MKV still to prepare): the preparation takes the choice.
    if (playback.media.getAttribute('src')) this.onAudio();
  }

  chooseSubtitles(value) {
    if (!this.playback.track) return;
    saveChoice(this.playback.track.id, { subtitles: value });
    this.applySubtitles();
  }

  // One <track> element for the chosen subtitles, shown at once, on the element that plays the
  // picture (the live form's while it plays); none for "Off". Subtitles follow the picture, so a
  // change of source (a preview, the move from the live form to the copy) keeps them.
  applySubtitles() {
    const playback = this.playback;
    for (const element of document.querySelectorAll('track.chosen-subtitles')) element.remove();
    const video = playback.media;
    const value = ui.subtitleTrack.value;
    const chosen = this.subtitles.find((t) => t.url && String(t.track) === value);
    this.chosen = chosen || null;
    ++this.fitting;
    ui.subtitleTiming.hidden = !chosen;
    showMessage(ui.subtitleTimingMessage, '');
    if (!chosen) return;
    // The service serves the cues with their saved timing; the slider starts there.
    this.loaded = { offsetMs: chosen.offsetMs || 0, rate: chosen.rate || 1 };
    this.rate = this.loaded.rate;
    ui.subtitleOffset.value = String(this.loaded.offsetMs);
    this.showSubtitleOffset();
    const element = document.createElement('track');
    element.className = 'chosen-subtitles';
    element.kind = 'subtitles';
    element.src = chosen.url;
    element.label = subtitleLabel(chosen);
    if (chosen.language) element.srclang = chosen.language;
    element.default = true;
    element.addEventListener('load', () => this.retimeCues());
    video.append(element);
    element.track.mode = 'showing';
  }

  subtitleOffset() {
    return Number(ui.subtitleOffset.value);
  }

  showSubtitleOffset() {
    const rate = this.rate === 1 ? '' : `, ×${this.rate.toFixed(4)}`;
    const text = `${offsetText(this.subtitleOffset())}${rate}`;
    ui.subtitleOffsetValue.textContent = text;
    ui.subtitleOffset.setAttribute('aria-valuetext', text);
  }

  // Moves the shown cues to the slider's timing at once, from the times they had as loaded.
  retimeCues() {
    this.showSubtitleOffset();
    const element = this.playback.video.querySelector('track');
    const cues = element?.track?.cues;
    if (!cues) return;
    const { offsetMs, rate } = this.loaded;
    const offset = this.subtitleOffset() / 1000;
    for (const cue of Array.from(cues)) {
      if (cue.originalStart === undefined) {
        cue.originalStart = (cue.startTime - offsetMs / 1000) / rate;
        cue.originalEnd = (cue.endTime - offsetMs / 1000) / rate;
      }
      cue.startTime = Math.max(0, cue.originalStart * this.rate + offset);
      cue.endTime = Math.max(0, cue.originalEnd * this.rate + offset);
    }
  }

  async saveSubtitleTiming() {
    const chosen = this.chosen;
    const track = this.playback.track;
    if (!chosen || !track) return;
    const offsetMs = this.subtitleOffset();
    try {
      const reply = await call('/library/subtitles/timing', {
        method: 'POST', body: { id: track.id, track: chosen.track, offsetMs, rate: this.rate },
      });
      chosen.offsetMs = reply.offsetMs;
      chosen.rate = reply.rate;
      if (this.chosen === chosen) showMessage(ui.subtitleTimingMessage, `Saved subtitle timing: ${offsetText(reply.offsetMs)}.`);
    } catch (error) {
      if (this.chosen === chosen) showFailure(ui.subtitleTimingMessage, explain(error, 'save'));
    }
  }

  // Asks for the timing that lays the cues on the speech of the playing language, shows it on
  // the slider and the picture at once, and saves it.
  async fitToSpeech() {
    const chosen = this.chosen;
    const playback = this.playback;
    const track = playback.track;
    if (!chosen || !track) return;
    const generation = ++this.fitting;
    const query = { id: track.id, track: chosen.track, audio: playback.audioTrack || 0 };
    try {
      const reply = await pollSuggestion(withQuery('/library/subtitles/sync-suggestion', query), {
        isCurrent: () => generation === this.fitting && this.chosen === chosen,
        onRecord: (record) => {
          if (record.status === 'preparing') showMessage(ui.subtitleTimingMessage, record.message || 'Listening for speech.');
        },
      });
      if (!reply) return;
      if (reply.status === 'error' || !reply.found) {
        showMessage(ui.subtitleTimingMessage, reply.message || 'No timing could be suggested.');
        return;
      }
      this.rate = reply.rate;
      ui.subtitleOffset.value = String(reply.offsetMs);
      this.retimeCues();
      const confidence = confidenceWord(reply.confidence, { high: 0.6, medium: 0.3 });
      showMessage(ui.subtitleTimingMessage, `Suggested: ${offsetText(reply.offsetMs)} (confidence ${confidence}).`);
      await this.saveSubtitleTiming();
      if (this.chosen === chosen) {
        showMessage(ui.subtitleTimingMessage,
          `Fitted to speech: ${offsetText(reply.offsetMs)} (confidence ${confidence}), saved.`);
      }
    } catch (error) {
      if (generation === this.fitting) showFailure(ui.subtitleTimingMessage, explain(error, 'general'));
    }
  }
}
