// The language and subtitle menus of a video, filled from a reply's "audioTracks" and
// "subtitles" (a "tracks" event of the playback). The choices are kept per video in this
// browser; the chosen subtitles are shown over the picture.

import { saveChoice, savedChoice } from './choices.js';
import { ui } from './elements.js';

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

export class TrackMenus {
  // `onAudio()` plays the current video with the audio track just chosen.
  constructor(playback, { onAudio }) {
    this.playback = playback;
    this.onAudio = onAudio;
    this.subtitles = [];     // the current video's subtitle tracks, as the service lists them
    ui.audioTrack.addEventListener('change', (event) => this.chooseAudio(Number(event.target.value)));
    ui.subtitleTrack.addEventListener('change', (event) => this.chooseSubtitles(event.target.value));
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
    if (!chosen) return;
    const element = document.createElement('track');
    element.className = 'chosen-subtitles';
    element.kind = 'subtitles';
    element.src = chosen.url;
    element.label = subtitleLabel(chosen);
    if (chosen.language) element.srclang = chosen.language;
    element.default = true;
    video.append(element);
    element.track.mode = 'showing';
  }
}
