// What the page tells a person when something fails: a short sentence that says what happened
// and what to do, with the service's own words kept underneath as a detail line.

const goneSentence = 'This file is no longer in the library folder: it was moved, renamed or deleted. Rescan the library to bring the list up to date.';

// The service's texts that have a sentence of their own. Matched from the start of the text.
const known = [
  [/^pairing code is incorrect/, 'That is not the code shown on the computer. Check the six digits and try again.'],
  [/^invalid pairing request/, 'Enter the six digits of the pairing code.'],
  [/^missing root/, 'Enter the folder that holds your music and videos.'],
  [/^library root is invalid/, 'That is not a folder path Ovenna can use. Enter the whole path of a folder, for example /home/you/Music or C:\\Users\\you\\Music.'],
  [/^choose a dedicated media folder, not an entire drive/, 'Choose a folder that holds just your media, such as Music, not a whole drive.'],
  [/^choose a dedicated media folder inside your profile/, 'Choose a folder that holds just your media, such as Music, not your whole user folder.'],
  [/^scan failed/, 'Ovenna could not read that folder. Check that it exists and that your account can open it.'],
  [/^(media item not found|MKV media item not found|track not found|local video item not found|media item is unavailable|404 page not found|file not found)/, goneSentence],
  [/^FFmpeg and FFprobe are required/, 'This needs FFmpeg and FFprobe, which Ovenna did not find. Install FFmpeg, then restart Ovenna.'],
  [/^prepare this (MKV|local video) before/, 'Prepare this video for playback first (the button above); then try again.'],
  [/^A corrected copy already exists/, 'A corrected copy of this video already stands in its folder, and Ovenna never overwrites one. Move or rename that file, then try again.'],
  [/^A reserved \S+ file already exists without an Ovenna ownership manifest/, 'Ovenna cannot prove this file is its own copy (its ownership record is missing or does not match the video), so it never overwrites or removes it. Move or remove the file yourself if you are sure it is not needed.'],
  [/^Ovenna is working on this video/, 'Ovenna is working on this video right now. Remove its copies once that is done.'],
  [/^there is no such copy/, 'That copy is not there any more.'],
  [/^available on the primary computer only/, 'This can be done only on the computer that runs Ovenna.'],
  [/^(folder not found|path is not a folder)/, 'That folder is not there any more. Choose another one.'],
  [/^folder cannot be read/, 'Ovenna cannot open that folder. Check that your account may read it.'],
  [/^waiting for another preparation/, 'Another video is being prepared; this one starts when that one is done.'],
];

// What a failure in each place of the page means when the service's text has no sentence above.
const fallbacks = {
  play: 'This could not be played.',
  prepare: 'Preparing this video for playback failed.',
  sync: 'This Voice Sync preview could not be made.',
  save: 'The timing could not be saved.',
  corrected: 'The corrected copy could not be made.',
  root: 'This folder cannot be used.',
  folders: 'The folders of this computer could not be listed.',
  copies: 'The copies could not be counted or removed.',
  pair: 'Pairing did not work.',
  general: 'The service could not do this.',
};

export const notAnswering = 'The Ovenna service is not answering. Start Ovenna again on the computer it runs on; this page picks up again by itself.';

// { sentence, detail, gone } for a ServiceError (or a job record's "error" message given as
// { message }) met in `place` (a key of the fallbacks). `detail` is the service's exact text,
// empty when there is none; `gone` tells that the file is missing, so a rescan helps.
export function explain(error, place = 'general') {
  if (error?.status === 0) return { sentence: notAnswering, detail: '', gone: false };
  if (error?.status === 401) {
    return { sentence: 'This device is not paired any more. Enter the pairing code shown on the computer.', detail: error.message || '', gone: false };
  }
  const detail = String(error?.message || '').trim();
  for (const [pattern, sentence] of known) {
    if (pattern.test(detail)) return { sentence, detail, gone: sentence === goneSentence };
  }
  if (error?.status === 404) return { sentence: goneSentence, detail, gone: true };
  return { sentence: fallbacks[place] || fallbacks.general, detail, gone: false };
}

// Fills `element` with the sentence and, on a line of its own, the service's words; marks it as
// a failure. `extra` nodes (a button, a hint) follow the sentence.
export function showFailure(element, explained, ...extra) {
  showExplained(element, explained, ...extra);
  element.classList.add('failed');
}

// The same for a message that is no failure: the sentence, then the service's words as detail.
export function showExplained(element, explained, ...extra) {
  const sentence = document.createElement('span');
  sentence.className = 'sentence';
  sentence.textContent = explained.sentence;
  const parts = [sentence, ...extra];
  if (explained.detail) {
    const detail = document.createElement('span');
    detail.className = 'detail-line';
    detail.textContent = `Details: ${explained.detail}`;
    parts.push(detail);
  }
  element.replaceChildren(...parts);
  element.classList.remove('failed');
}

// Clears what showFailure() or a plain message put into `element`, and shows `text` instead.
export function showMessage(element, text = '') {
  element.replaceChildren();
  element.textContent = text;
  element.classList.remove('failed');
}
