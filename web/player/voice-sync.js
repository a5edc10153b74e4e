// The Voice Sync panel of a video: the sound offset slider, whose resting value is previewed,
// and the saved timing. Its controls wait while the live form of a preparation plays, and need
// FFmpeg and FFprobe.

import { call, withQuery } from '../api.js';
import { isMkv, offsetText } from '../library.js';
import { ui } from './elements.js';
import { showJob } from './job-panel.js';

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
    playback.on('track', ({ track }) => this.setup(track));
    playback.on('live', ({ playing }) => this.disable(playing || !this.tools().mkvReady));
  }

  disable(disabled) {
    for (const element of [ui.offset, ui.saveTiming, ui.makeCorrected]) element.disabled = disabled;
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
