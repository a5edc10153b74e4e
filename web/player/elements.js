// The player panel's elements by name: the one place that knows their ids in index.html. Each
// name looks its element up when read, as the page may redraw a part of the panel.

const ids = {
  nowTitle: 'now-title',
  nowDetail: 'now-detail',
  nowArt: 'now-art',
  video: 'video',
  audio: 'audio',
  liveNote: 'live-note',
  playError: 'play-error',
  // Where the track was left off.
  resume: 'resume',
  resumeButton: 'resume-button',
  startOver: 'start-over',
  // The queue's controls.
  transport: 'transport',
  previousTrack: 'previous-track',
  nextTrack: 'next-track',
  shuffle: 'shuffle',
  repeat: 'repeat',
  queuePosition: 'queue-position',
  queueNote: 'queue-note',
  upNext: 'up-next',
  upNextList: 'up-next-list',
  upNextMore: 'up-next-more',
  // The countdown to the next episode.
  countdown: 'countdown',
  countdownText: 'countdown-text',
  countdownNow: 'countdown-now',
  countdownCancel: 'countdown-cancel',
  // The bar docked at the bottom of a phone's screen, and the full player it opens.
  dock: 'dock',
  dockOpen: 'dock-open',
  dockArt: 'dock-art',
  dockTitle: 'dock-title',
  dockPlay: 'dock-play',
  dockNext: 'dock-next',
  dockLine: 'dock-line',
  dockNote: 'dock-note',
  playerClose: 'player-close',
  playerNote: 'player-note',
  // The language and subtitle menus.
  tracks: 'tracks',
  audioChoice: 'audio-choice',
  audioTrack: 'audio-track',
  subtitleChoice: 'subtitle-choice',
  subtitleTrack: 'subtitle-track',
  // A video's browser-compatible copy.
  prepare: 'prepare',
  prepareButton: 'prepare-button',
  prepareProgress: 'prepare-progress',
  prepareMessage: 'prepare-message',
  // A series' episodes.
  episodes: 'episodes',
  episodePosition: 'episode-position',
  episodeList: 'episode-list',
  // Voice Sync and corrected copies.
  voiceSync: 'voicesync',
  offset: 'offset',
  offsetValue: 'offset-value',
  syncProgress: 'sync-progress',
  syncMessage: 'sync-message',
  saveTiming: 'save-timing',
  makeCorrected: 'make-corrected',
  correctedProgress: 'corrected-progress',
  correctedMessage: 'corrected-message',
  // The suggested Voice Sync offset, and the timing of the chosen subtitles.
  findOffset: 'find-offset',
  suggestion: 'suggestion',
  suggestionText: 'suggestion-text',
  previewSuggestion: 'preview-suggestion',
  applySuggestion: 'apply-suggestion',
  subtitleTiming: 'subtitle-timing',
  subtitleOffset: 'subtitle-offset',
  subtitleOffsetValue: 'subtitle-offset-value',
  fitSubtitles: 'fit-subtitles',
  subtitleTimingMessage: 'subtitle-timing-message',
};

export const ui = Object.defineProperties({}, Object.fromEntries(Object.entries(ids).map(
  ([name, id]) => [name, { get: () => document.getElementById(id), enumerable: true }])));

// The id of the element that plays a video's live form while its copy is made.
export const liveVideoId = 'live-video';

// The progress bar and message line of the job panel `name` ("prepare", "sync" or "corrected").
export function jobParts(name) {
  return { bar: ui[`${name}Progress`], message: ui[`${name}Message`] };
}
