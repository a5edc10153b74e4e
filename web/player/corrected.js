// Corrected copies: a copy of the current video with the slider's offset (and the chosen audio
// track) written beside it, with the job's progress, the copy's name and a link to it.

import { call, runJob, withQuery } from '../api.js';
import { ui } from './elements.js';
import { showJob } from './job-panel.js';

export class CorrectedCopy {
  // `library` lists the tracks; `offset()` is the Voice Sync slider's offset.
  constructor(playback, library, offset) {
    this.playback = playback;
    this.library = library;
    this.offset = offset;
    ui.makeCorrected.addEventListener('click', () => this.make());
  }

  // Another video of the library in the same folder and with the same name but for its
  // extension ("Film.mkv" beside "Film.mp4"): both would have the same corrected copy.
  namesake() {
    const stem = (id) => id.replace(/\.[^./]*$/, '').toLowerCase();
    const id = this.playback.track.id;
    const own = stem(id);
    return this.library.tracks.find((t) => t.id !== id && t.mediaType === 'video' && stem(t.id) === own) || null;
  }

  async make() {
    const playback = this.playback;
    const generation = playback.generation;
    const params = playback.params(this.offset());
    const button = ui.makeCorrected;
    button.disabled = true;
    try {
      const reply = await runJob({
        start: () => call(withQuery('/library/video/corrected', params), { method: 'POST' }),
        poll: () => call(withQuery('/library/video/corrected', params)),
        onRecord: (r) => this.show(r),
        isCurrent: () => generation === playback.generation,
        intervalMs: 600,
      });
      if (reply) this.show(reply);
    } catch (error) {
      if (generation === playback.generation) showJob('corrected', { error, place: 'corrected' });
    } finally {
      button.disabled = false;
    }
  }

  show(reply) {
    const record = reply.preparation;
    showJob('corrected', record);
    const message = ui.correctedMessage;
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
      if (this.playback.audioTrack) query.audio = this.playback.audioTrack;
      link.href = withQuery('/library/video/file', query);
      link.textContent = 'Play or download the corrected copy';
      link.setAttribute('download', reply.outputFile);
      message.append(' ', link);
    }
  }
}
