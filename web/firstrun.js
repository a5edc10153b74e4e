// The library folder chosen where the user looks first: with no music or videos to show, the
// library area says what to do and offers the folders of this computer to pick from. Only the
// computer that runs Ovenna may browse them ("/library/folders" refuses other devices); there,
// the typed path of the "Library folder" panel stays the way.

import { call, withQuery } from './api.js';
import { explain, showFailure, showMessage } from './messages.js';

const $ = (id) => document.getElementById(id);

export class FolderChooser {
  // `onChoose(path)` makes the folder the library and resolves with the sentence to show (or
  // throws the service's refusal).
  constructor({ onChoose }) {
    this.onChoose = onChoose;
    this.reply = null;
    this.asked = 0;
    $('folder-up').addEventListener('click', () => this.open(this.reply?.parent ?? null, { focus: true }));
    $('folder-use').addEventListener('click', () => this.choose(this.reply?.path));
    $('first-run-type').addEventListener('click', () => $('root-input').focus());
    $('browse-folders').addEventListener('click', () => this.show({ root: '', trackCount: -1 }));
  }

  // Shows the first run when `health` has nothing to play, and hides it otherwise. A trackCount
  // of -1 asks for the chooser whatever the library holds (the "Browse" button).
  show(health) {
    const section = $('first-run');
    const wanted = health.trackCount === 0 || health.trackCount === -1;
    if (!wanted) {
      section.hidden = true;
      return;
    }
    $('first-run-text').textContent = !health.root || health.trackCount === -1
      ? 'Ovenna plays the music and videos of one folder on the computer it runs on. Open the folder that holds them, then choose “Use this folder”.'
      : `“${health.root}” holds no music or videos Ovenna can play. Open the folder that holds them, then choose “Use this folder”.`;
    const opening = section.hidden;
    section.hidden = false;
    if (opening) this.open(null);
    if (health.trackCount === -1) section.scrollIntoView({ block: 'start' });
  }

  hide() {
    $('first-run').hidden = true;
  }

  // Lists the folders of `path`; null or "" lists the home folder and the drives.
  async open(path, { focus = false } = {}) {
    const asked = ++this.asked;
    const result = $('folder-result');
    let reply;
    try {
      reply = await call(path ? withQuery('/library/folders', { path }) : '/library/folders');
    } catch (error) {
      if (asked !== this.asked) return;
      if (error.status === 403 && /primary computer/.test(error.message)) {
        $('folder-browser').hidden = true;
        $('first-run-other').hidden = false;
        return;
      }
      showFailure(result, explain(error, 'folders'));
      return;
    }
    if (asked !== this.asked) return;
    showMessage(result);
    this.reply = reply;
    $('first-run-other').hidden = true;
    $('folder-browser').hidden = false;
    $('browse-folders').hidden = false;
    $('folder-current').textContent = reply.path || 'this computer';
    $('folder-up').disabled = reply.parent === null;
    $('folder-use').disabled = !reply.usable;
    const items = reply.folders.map((folder) => {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = folder.name;
      if (folder.link) {
        // A link is not opened here; it can be chosen as it is.
        const tag = document.createElement('span');
        tag.className = 'tag';
        tag.textContent = ' (a link: choose it to use the folder it leads to)';
        button.append(tag);
        button.addEventListener('click', () => this.choose(folder.path));
      } else {
        button.addEventListener('click', () => this.open(folder.path, { focus: true }));
      }
      item.append(button);
      return item;
    });
    if (reply.truncated) {
      const item = document.createElement('li');
      item.className = 'detail';
      item.textContent = `Only the first ${reply.folders.length} folders are shown.`;
      items.push(item);
    }
    if (!items.length) {
      const item = document.createElement('li');
      item.className = 'detail';
      item.textContent = 'No folders in here.';
      items.push(item);
    }
    $('folder-list').replaceChildren(...items);
    if (focus) ($('folder-list').querySelector('button') || $('folder-up')).focus();
  }

  async choose(path) {
    if (!path) return;
    const result = $('folder-result');
    const use = $('folder-use');
    use.disabled = true;
    showMessage(result, `Looking for music and videos in ${path}…`);
    try {
      showMessage(result, await this.onChoose(path));
    } catch (error) {
      showFailure(result, explain(error, 'root'));
    } finally {
      use.disabled = !this.reply?.usable;
    }
  }
}

const numberFormat = new Intl.NumberFormat();
const counted = (count, one, many) => `${numberFormat.format(count)} ${count === 1 ? one : many}`;

// "Found 47 songs and 3 videos in /home/ann/Music." for the tracks of a new library.
export function foundSentence(root, tracks) {
  const videos = tracks.filter((track) => track.mediaType === 'video').length;
  const songs = tracks.length - videos;
  if (!tracks.length) return `No music or videos found in ${root}. Choose the folder that holds them.`;
  return `Found ${counted(songs, 'song', 'songs')} and ${counted(videos, 'video', 'videos')} in ${root}.`;
}
