// The player panel: plays a track from "/library/file", or a video through a browser-compatible
// copy when the service says it needs one (an MKV, sound a browser cannot decode, a saved
// timing), with the job's progress; plays on through a queue; steps through a series' episodes,
// offers a video's audio languages and subtitles, and runs Voice Sync previews, saved timings
// and corrected copies. Every failure is told in a sentence, with the service's words below it.
//
// Each of those jobs is a module of player/; this one joins them. They share what plays now
// through one `Playback` (its state and its events: "track", "tracks", "live", "ended") and call
// one another only through the functions handed to them here. player/elements.js knows the ids.

import { withQuery } from './api.js';
import { isMkv } from './library.js';
import { connectArtwork } from './player/artwork.js';
import { saveChoice } from './player/choices.js';
import { ConnectionNote } from './player/connection-note.js';
import { CorrectedCopy } from './player/corrected.js';
import { Dock } from './player/dock.js';
import { ui } from './player/elements.js';
import { Episodes } from './player/episodes.js';
import { PlayFailures } from './player/failures.js';
import { connectMediaSession } from './player/media-session.js';
import { Playback } from './player/playback.js';
import { QueueControls } from './player/queue-controls.js';
import { Resume } from './player/resume.js';
import { TrackMenus } from './player/track-menus.js';
import { VideoCopy } from './player/video-copy.js';
import { VoiceSync } from './player/voice-sync.js';

// The file itself, as a browser plays it.
const fileUrl = (track) => withQuery('/library/file', { id: track.id });

export class Player {
  // `library` finds tracks and shows saved timings; `tools()` tells whether FFmpeg and FFprobe
  // are there.
  // `onRescan()` scans the library folder again and resolves when the new list is on screen.
  constructor(library, tools, { onRescan } = {}) {
    this.tools = tools;
    // A file that is gone is worth a rescan only while the list still shows it.
    const isListed = () => !this.playback?.track || Boolean(library.trackById(this.playback.track.id));
    this.failures = new PlayFailures({ onRescan, isListed });
    const playback = new Playback(this.failures);
    this.playback = playback;
    const play = (track) => this.play(track);
    // The parts reset for a new track in this order.
    this.queueControls = new QueueControls(playback, library, play);
    // During a conversion the live form switches its sound itself when it has every language.
    this.menus = new TrackMenus(playback, {
      onAudio: () => playback.handover.chooseAudio(playback.audioTrack) || this.copy.preview(playback.previewMs),
    });
    connectMediaSession(playback, (direction) => this.queueControls.step(direction));
    connectArtwork(playback);
    this.copy = new VideoCopy(playback);
    this.voiceSync = new VoiceSync(playback, library, tools, (ms) => this.copy.preview(ms));
    this.corrected = new CorrectedCopy(playback, library, () => this.voiceSync.offset());
    this.episodes = new Episodes(playback, library, play, this.queueControls);
    this.resume = new Resume(playback);
    this.dock = new Dock(playback, this.queueControls);
    this.connectionNote = new ConnectionNote(playback);
  }

  // The library's list is there or changed: the queue of the last visit comes back once, and
  // tracks that left the library leave the queue. A current track that left stops.
  libraryChanged() {
    const playing = this.playback.track;
    this.queueControls.restore();
    this.queueControls.prune();
    if (!playing || this.playback.track) return;
    ui.nowTitle.textContent = 'Nothing playing';
    ui.nowDetail.textContent = 'Choose a track from the library.';
    for (const part of [ui.nowArt, ui.video, ui.voiceSync, ui.prepare, ui.episodes, ui.tracks, ui.resume, ui.countdown]) {
      part.hidden = true;
    }
  }

  // "Play next" and "Add to queue" of a track of the library.
  playAfter(track) {
    this.queueControls.playAfter(track);
  }

  addToQueue(track) {
    this.queueControls.append(track);
  }

  // Plays `track`. `queue`, when given, is the list it was chosen from, which plays on after it;
  // without one the current queue stays (an episode, a step through the queue). `options.shuffle`
  // turns shuffle on or off with the new queue ("Shuffle", "Play all").
  async play(track, queue, options) {
    this.queueControls.take(track, queue, options);
    ui.nowTitle.textContent = track.title;
    ui.nowDetail.textContent = `${track.artist} · ${track.album}`;
    const playback = this.playback;
    const generation = playback.begin(track);

    const ready = this.tools().mkvReady;
    if (track.mediaType !== 'video' || (!isMkv(track) && !ready)) {
      // Music plays as it is; without FFmpeg nobody can tell whether a video needs a copy.
      playback.setSource(fileUrl(track), { autoplay: true });
      return;
    }
    if (!ready) {
      this.copy.offer('This MKV needs FFmpeg and FFprobe before it can play; see the note at the top.', false);
      return;
    }
    try {
      await this.copy.open(track, generation);
    } catch (error) {
      if (generation !== playback.generation) return;
      if (error.status === 400 && playback.audioTrack !== 0) {
        // The remembered track is gone (the file was replaced): start again with the first one.
        saveChoice(track.id, { audio: 0 });
        this.play(track);
        return;
      }
      if (!isMkv(track) && (error.status === 409 || error.status === 503)) {
        // FFprobe could not tell (or is gone): the browser may still play the file as it is, and
        // says so if it cannot.
        playback.setSource(fileUrl(track), { autoplay: true });
        return;
      }
      this.failures.show(error, 'play');
    }
  }
}
