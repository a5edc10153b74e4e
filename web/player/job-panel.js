// How a job of the player is shown: a progress bar while it runs, and its record's message under
// it. The panels are "prepare" (a video's browser-compatible copy), "sync" (Voice Sync previews
// and saved timings) and "corrected" (corrected copies).

import { conversionWords } from '../media-words.js';
import { explain, showExplained, showFailure, showMessage } from '../messages.js';
import { jobParts } from './elements.js';

// Shows `record` in the panel `name`; null empties it. A record that reads "error", or
// { error, place } for a refused request, is told as a failure.
export function showJob(name, record) {
  const { bar, message } = jobParts(name);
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
  // The service's explanation of a conversion, said for people, with its own words below.
  const words = conversionWords(record.message);
  if (words) showExplained(message, words);
  else showMessage(message, record.message || '');
}
