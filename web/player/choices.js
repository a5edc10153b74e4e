// The audio track and subtitles chosen for each video, kept in this browser: {id: {audio, subtitles}}.

const choicesKey = 'ovenna.trackChoices';

export function savedChoice(id) {
  try {
    return JSON.parse(localStorage.getItem(choicesKey) || '{}')[id] || {};
  } catch {
    return {};
  }
}

export function saveChoice(id, change) {
  try {
    const all = JSON.parse(localStorage.getItem(choicesKey) || '{}');
    all[id] = { ...(all[id] || {}), ...change };
    localStorage.setItem(choicesKey, JSON.stringify(all));
  } catch {
    // A browser without storage forgets the choice; playback does not depend on it.
  }
}
