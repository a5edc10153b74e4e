// "Up next": the queue from the current track on, the current one marked. Each later track can
// be played at once, moved (by dragging it, with its arrow buttons, or with Alt+Up and Alt+Down
// on its title) and taken out (its button, or Delete on its title).

import { ui } from './elements.js';

const shownAfter = 50;

function iconButton(text, label, onClick) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'icon';
  button.textContent = text;
  button.setAttribute('aria-label', label);
  button.addEventListener('click', onClick);
  return button;
}

export class UpNext {
  // `actions`: { jump(index), move(from, to), remove(index) }, indexes of the queue.
  constructor(actions) {
    this.actions = {
      ...actions,
      // A moved track keeps the keyboard.
      move: (from, to) => {
        this.follow = to;
        actions.move(from, to);
      },
    };
    this.follow = null;
    this.dragged = null;
    const list = ui.upNextList;
    list.addEventListener('dragover', (event) => {
      if (this.dragged === null) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'move';
    });
    list.addEventListener('drop', (event) => {
      const target = event.target.closest?.('li[data-index]');
      if (this.dragged === null || !target) return;
      event.preventDefault();
      const from = this.dragged;
      this.dragged = null;
      this.actions.move(from, Number(target.dataset.index));
    });
  }

  // `playing`: whether the current track plays (else it waits, as after a reload).
  show(queue, { playing = true } = {}) {
    this.playing = playing;
    const box = ui.upNext;
    box.hidden = queue.length === 0;
    if (box.hidden) return;
    const first = queue.position;
    const last = Math.min(queue.length, first + 1 + shownAfter);
    // The control that had the keyboard, so it keeps it across the redraw.
    const focused = document.activeElement?.closest?.('#up-next-list li');
    const focus = focused && { index: this.follow ?? Number(focused.dataset.index), role: document.activeElement.dataset.role };
    this.follow = null;
    const rows = [];
    for (let index = first; index < last; index++) rows.push(this.row(queue, index, first, last));
    ui.upNextList.replaceChildren(...rows);
    const more = queue.length - last;
    ui.upNextMore.textContent = more > 0 ? `and ${new Intl.NumberFormat().format(more)} more` : '';
    if (focus) {
      const row = ui.upNextList.querySelector(`li[data-index="${focus.index}"]`) || ui.upNextList.lastElementChild;
      (row?.querySelector(`[data-role="${focus.role}"]:not(:disabled)`) || row?.querySelector('.up-title'))?.focus();
    }
  }

  row(queue, index, first, last) {
    const track = queue.items[index];
    const item = document.createElement('li');
    item.dataset.index = String(index);
    const title = document.createElement('button');
    title.type = 'button';
    title.className = 'up-title';
    title.dataset.role = 'title';
    const name = document.createElement('span');
    name.className = 'main';
    name.textContent = track.title;
    const by = document.createElement('span');
    by.className = 'sub';
    by.textContent = track.artist;
    title.append(name, by);
    if (index === queue.position) {
      item.setAttribute('aria-current', 'true');
      const now = document.createElement('span');
      now.className = 'now-mark';
      now.textContent = this.playing ? 'Playing now' : 'Goes on here';
      title.prepend(now);
      title.addEventListener('click', () => this.actions.jump(index));
      item.append(title);
      return item;
    }
    title.addEventListener('click', () => this.actions.jump(index));
    title.addEventListener('keydown', (event) => {
      const step = event.altKey ? { ArrowUp: -1, ArrowDown: 1 }[event.key] : 0;
      if (step) {
        event.preventDefault();
        const to = index + step;
        if (to > first) this.actions.move(index, to);
      } else if (event.key === 'Delete') {
        event.preventDefault();
        this.actions.remove(index);
      }
    });
    item.draggable = true;
    item.addEventListener('dragstart', (event) => {
      this.dragged = index;
      event.dataTransfer.effectAllowed = 'move';
      event.dataTransfer.setData('text/plain', track.title);
    });
    item.addEventListener('dragend', () => { this.dragged = null; });
    const up = iconButton('↑', `Move “${track.title}” up`, () => this.actions.move(index, index - 1));
    up.dataset.role = 'up';
    up.disabled = index - 1 <= first;
    const down = iconButton('↓', `Move “${track.title}” down`, () => this.actions.move(index, index + 1));
    down.dataset.role = 'down';
    down.disabled = index + 1 >= last;
    const remove = iconButton('✕', `Remove “${track.title}” from the queue`, () => this.actions.remove(index));
    remove.dataset.role = 'remove';
    item.append(title, up, down, remove);
    return item;
  }
}
