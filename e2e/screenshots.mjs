// Makes the README's pictures, in Chromium: a new user's first run (the folder choice in the
// library area with the home folder opened) on a desktop and on a phone, and the phone player
// (the library right under the header with a song playing in the bar docked at the bottom, on a
// 390 x 844 phone). The service runs on a free loopback port. Run by hand:
//   node e2e/screenshots.mjs [folder]   (default ../docs/screenshots): writes first-run-desktop.png,
//   first-run-phone.png and phone-player.png there.

import { mkdirSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { freePort, launchBrowser, makeLibrary, phone, repository, startService, tempFolder } from './harness.mjs';

const output = resolve(process.argv[2] || join(repository, 'docs', 'screenshots'));
const folder = tempFolder('ovenna-shots-');
let service;
let browser;

// A page of the service at `home` on `device`, in the dark scheme, once the list is shown.
async function open(home, device) {
  service = await startService({ home, address: `127.0.0.1:${await freePort()}` });
  browser = await launchBrowser({ device });
  const page = await browser.context.newPage();
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.goto(service.url('/'));
  await page.waitForSelector('body[data-list-shown]');
  return page;
}

async function close() {
  await browser?.close();
  browser = null;
  await service?.stop();
  service = null;
}

try {
  mkdirSync(output, { recursive: true });
  const firstRun = join(folder, 'first-run');
  await makeLibrary(join(firstRun, 'Media'));
  mkdirSync(join(firstRun, 'Documents'), { recursive: true });
  const shots = [
    ['first-run-desktop.png', { viewport: { width: 1280, height: 800 } }],
    ['first-run-phone.png', { ...phone, deviceScaleFactor: 2 }],
  ];
  for (const [name, device] of shots) {
    const page = await open(firstRun, device);
    await page.locator('#folder-list button', { hasText: 'Home' }).click();
    await page.waitForFunction(() => document.getElementById('folder-up').disabled === false);
    await page.screenshot({ path: join(output, name) });
    await close();
  }

  const playing = join(folder, 'playing');
  await makeLibrary(join(playing, 'Music'));
  const page = await open(playing, { ...phone, deviceScaleFactor: 2 });
  await page.locator('#list .main', { hasText: 'Opening' }).tap();
  await page.waitForFunction(() => document.querySelector('#audio').currentTime > 1.2);
  await page.$eval('#audio', (audio) => audio.pause());
  await page.waitForSelector('#dock:visible');
  await page.screenshot({ path: join(output, 'phone-player.png') });
  console.log(`wrote ${output}`);
} finally {
  await close();
  rmSync(folder, { recursive: true, force: true });
}
