// The suggested timings of the Voice Sync panel and the subtitles menu: a job of the service,
// asked for with GET and polled until it is no longer "preparing".

import { call } from '../api.js';

// Polls `path` until its reply is "ready" or "error"; `onRecord` sees every reply. Resolves
// with the last one, or null once `isCurrent()` turns false (a newer track or request).
export async function pollSuggestion(path, { onRecord, isCurrent, intervalMs = 300 }) {
  for (;;) {
    const reply = await call(path);
    if (!isCurrent()) return null;
    onRecord(reply);
    if (reply.status !== 'preparing') return reply;
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
    if (!isCurrent()) return null;
  }
}

// "high", "medium" or "low" for a suggestion's confidence (0 to 1), at the thresholds `high`
// and `medium` of its kind.
export function confidenceWord(confidence, { high, medium }) {
  if (confidence >= high) return 'high';
  return confidence >= medium ? 'medium' : 'low';
}
