// The Voice Sync panel of a video: the sound offset slider, whose resting value is previewed,
// the saved timing, and the offset the service suggests for the chosen language ("Find the
// offset", then Preview or Apply). Its controls wait while the live form of a preparation plays, and need
// FFmpeg and FFprobe.

import { call, withQuery } from '../api.js';
import { isMkv, offsetText } from '../library.js';
import { ui } from './elements.js';
import { showJob } from './job-panel.js';
import { confidenceWord, pollSuggestion } from './suggestions.js';

export class VoiceSync {
  // `library` shows saved timings; `tools()` tells whether FFmpeg and FFprobe are there;
  // `onPreview(ms)` plays the current video at `ms`.
  constructor(playback, library, tools, onPreview) {
    this.playback = playback;
    this.library = library;
    this.tools = tools;
    let debounce = 0;
    // A preview starts once the slider rests, so stepping through offsets with the arrow keys
    // asks for one copy, not one per step.
    ui.offset.addEventListener('input', () => {
      this.showOffset();
      clearTimeout(debounce);
      debounce = setTimeout(() => onPreview(this.offset()), 450);
    });
    ui.saveTiming.addEventListener('click', () => this.saveTiming());
    this.onPreview = onPreview;
    this.suggested = null;  // the offset of the last suggestion, for Preview and Apply
    this.finding = 0;       // the generation of the last "Find the offset"
    ui.findOffset.addEventListener('click', () => this.findOffset());
    ui.previewSuggestion.addEventListener('click', () => this.useSuggestion(false));
    ui.applySuggestion.addEventListener('click', () => this.useSuggestion(true));
    playback.on('track', ({ track }) => this.setup(track));
    playback.on('live', ({ playing }) => this.disable(playing || !this.tools().mkvReady));
  }

  disable(disabled) {
    for (const element of [ui.offset, ui.saveTiming, ui.makeCorrected, ui.findOffset, ui.previewSuggestion,
      ui.applySuggestion]) element.disabled = disabled;
  }

  setup(track) {
    const panel = ui.voiceSync;
    panel.hidden = track.mediaType !== 'video';
    if (panel.hidden) return;
    const ready = this.tools().mkvReady;
    ui.offset.value = String(track.voiceSyncMs || 0);
    this.showOffset();
    this.disable(!ready);
    showJob('sync', ready ? null : { message: 'Voice Sync needs FFmpeg and FFprobe; see the note at the top.' });
    showJob('corrected', null);
    ++this.finding;
    this.suggested = null;
    ui.suggestion.hidden = true;
  }

  // Asks the service how far the chosen language is from the film's first, and offers it.
  async findOffset() {
    const playback = this.playback;
    const track = playback.track;
    const audio = playback.audioTrack || 0;
    const generation = ++this.finding;
    ui.suggestion.hidden = true;
    if (!audio) {
      showJob('sync', { message: 'Choose the dubbed language first; its offset is measured against the original.' });
      return;
    }
    const bar = ui.syncProgress;
    try {
      const reply = await pollSuggestion(withQuery('/library/video/sync-suggestion', { id: track.id, audio }), {
        isCurrent: () => generation === this.finding && playback.track === track,
        onRecord: (record) => {
          if (record.status !== 'preparing') return;
          showJob('sync', { message: record.message || 'Comparing the sound of the two tracks.' });
          bar.removeAttribute('value');  // no share to tell: the bar runs without one
          bar.hidden = false;
        },
      });
      bar.hidden = true;
      bar.value = 0;
      if (!reply) return;
      if (reply.status === 'error' || !reply.found) {
        showJob('sync', reply.status === 'error' ? reply : { message: reply.message });
        return;
      }
      this.suggested = reply.voiceSyncMs;
      const confidence = confidenceWord(reply.confidence, { high: 0.8, medium: 0.5 });
      ui.suggestionText.textContent = `Suggested: ${offsetText(reply.voiceSyncMs)} (confidence ${confidence}) —`;
      ui.suggestion.hidden = false;
      showJob('sync', null);
    } catch (error) {
      bar.hidden = true;
      if (generation === this.finding) showJob('sync', { error, place: 'sync' });
    }
  }

  // Puts the suggested offset on the slider and previews it; `save` keeps it as the timing.
  useSuggestion(save) {
    if (this.suggested === null) return;
    ui.offset.value = String(this.suggested);
    this.showOffset();
    this.onPreview(this.offset());
    if (save) this.saveTiming();
  }

  // The slider's offset in milliseconds.
  offset() {
    return Number(ui.offset.value);
  }

  showOffset() {
    const text = offsetText(this.offset());
    ui.offsetValue.textContent = text;
    ui.offset.setAttribute('aria-valuetext', text);
  }

  async saveTiming() {
    const playback = this.playback;
    const track = playback.track;
    const ms = this.offset();
    // An MKV's offset counts as played when the preview of the chosen track exists.
    const path = isMkv(track)
      ? (playback.previewAudio ? withQuery('/library/mkv/timing', { audio: playback.previewAudio }) : '/library/mkv/timing')
      : '/library/video/timing';
    try {
      const reply = await call(path, { method: 'POST', body: { id: track.id, voiceSyncMs: ms } });
      this.library.setSavedTiming(reply.id, reply.voiceSyncMs);
      showJob('sync', { message: `Saved timing: ${offsetText(reply.voiceSyncMs)}.` });
    } catch (error) {
      showJob('sync', { error, place: 'save' });
    }
  }
}
