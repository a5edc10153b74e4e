// Which videos are episodes, by what their names say: "Show S01E02", "Show 1x02", "Show -
// Episode 2", "Show E02", or "02 - Title" inside a folder named "Season 1". Two films that only
// share a folder are not a series.

const markers = [
  // S01E02, s1e2, S01.E02, S01 E02
  { pattern: /(?:^|[^a-z0-9])s(\d{1,2})[ ._-]?e(\d{1,3})(?![0-9])/i, season: 1, episode: 2 },
  // 1x02
  { pattern: /(?:^|[^a-z0-9])(\d{1,2})x(\d{2,3})(?![0-9])/i, season: 1, episode: 2 },
  // Episode 2, Ep 2, Ep. 02
  { pattern: /(?:^|[^a-z0-9])(?:episode|ep\.?)[ ._-]*(\d{1,3})(?![0-9])/i, episode: 1 },
  // E02 standing alone
  { pattern: /(?:^|[^a-z0-9])e(\d{2,3})(?![0-9])/i, episode: 1 },
];

// "Season 1", "season 02", "S1", "Series 3": the season a folder's name gives, or null.
function seasonOfFolder(name) {
  const match = /^(?:season|series|s)[ ._-]*(\d{1,2})(?![0-9])/i.exec(name || '');
  return match ? Number(match[1]) : null;
}

// The words of a series' name, for comparing two names of one show ("The.Show" and "the show").
const seriesKey = (text) => text.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, ' ').trim();

// { series, season, episode } for the file at `id` ("TV/Show/Season 1/01 - Pilot.mkv"), or null
// when its name does not say it is an episode. `series` is the name before the marker (empty
// when the folder says it).
export function episodeOf(id) {
  const parts = id.split('/');
  const name = parts.pop().replace(/\.[^.]*$/, '');
  const folderSeason = seasonOfFolder(parts[parts.length - 1]);
  for (const marker of markers) {
    const match = marker.pattern.exec(name);
    if (!match) continue;
    return {
      series: seriesKey(name.slice(0, match.index)),
      season: marker.season ? Number(match[marker.season]) : folderSeason,
      episode: Number(match[marker.episode]),
    };
  }
  // "01 - Pilot" in a season folder: the folder says what the number is.
  const leading = /^(\d{1,3})(?![0-9])/.exec(name);
  if (leading && folderSeason !== null) return { series: '', season: folderSeason, episode: Number(leading[1]) };
  return null;
}

// The ids of `ids` that are episodes of the same series as `id`, in the order of their seasons
// and numbers; empty when `id` is not an episode.
export function episodesBeside(id, ids) {
  const own = episodeOf(id);
  if (!own) return [];
  return ids
    .map((other) => ({ id: other, episode: episodeOf(other) }))
    .filter(({ episode }) => episode && episode.series === own.series)
    .sort((a, b) => (a.episode.season ?? 0) - (b.episode.season ?? 0) || a.episode.episode - b.episode.episode)
    .map(({ id: other }) => other);
}
