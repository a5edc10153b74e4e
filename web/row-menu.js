// The small menu a row's options button opens ("Play next", "Add to queue"): one menu for the
// page, placed beside the button, worked with the arrow keys, Enter and Escape, closed by a choice,
// a click elsewhere or a scroll.

let menu = null;
let opener = null;

function close({ refocus = false } = {}) {
  if (!menu || menu.hidden) return;
  menu.hidden = true;
  opener?.setAttribute('aria-expanded', 'false');
  if (refocus && opener?.isConnected) opener.focus({ preventScroll: true });
  opener = null;
}

function build() {
  menu = document.createElement('div');
  menu.id = 'row-menu';
  menu.className = 'row-menu';
  menu.setAttribute('role', 'menu');
  menu.hidden = true;
  menu.addEventListener('keydown', (event) => {
    const items = [...menu.querySelectorAll('[role=menuitem]')];
    const at = items.indexOf(document.activeElement);
    const step = { ArrowDown: 1, ArrowUp: -1 }[event.key];
    if (step) {
      event.preventDefault();
      items[(at + step + items.length) % items.length].focus();
    } else if (event.key === 'Escape' || event.key === 'Tab') {
      event.preventDefault();
      close({ refocus: true });
    }
  });
  document.addEventListener('pointerdown', (event) => {
    if (!menu.hidden && !menu.contains(event.target) && event.target !== opener) close();
  }, true);
  window.addEventListener('scroll', () => close(), { passive: true });
  // Inside the page's main landmark, where the rows are.
  (document.querySelector('main') || document.body).append(menu);
}

// Opens the menu for `button` with `choices` ({ label: action }); a second press closes it.
export function openRowMenu(button, choices) {
  if (!menu) build();
  if (!menu.hidden && opener === button) {
    close({ refocus: true });
    return;
  }
  close();
  opener = button;
  menu.setAttribute('aria-label', button.getAttribute('aria-label'));
  menu.replaceChildren(...Object.entries(choices).map(([label, action]) => {
    const item = document.createElement('button');
    item.type = 'button';
    item.setAttribute('role', 'menuitem');
    item.textContent = label;
    item.addEventListener('click', () => {
      close({ refocus: true });
      action();
    });
    return item;
  }));
  menu.hidden = false;
  button.setAttribute('aria-expanded', 'true');
  // Beside the button, inside the window.
  const box = button.getBoundingClientRect();
  const size = menu.getBoundingClientRect();
  const top = box.bottom + size.height > window.innerHeight ? box.top - size.height : box.bottom;
  menu.style.top = `${Math.max(0, top)}px`;
  menu.style.left = `${Math.max(0, Math.min(box.right - size.width, window.innerWidth - size.width))}px`;
  menu.querySelector('[role=menuitem]').focus({ preventScroll: true });
}
