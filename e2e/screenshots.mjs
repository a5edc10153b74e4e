// Pictures of a new user's first run: the folder choice in the library area, on a desktop and on
// a phone, with the home folder opened. The service runs on a free loopback port with an empty
// Music folder and a small library beside it.
// Usage: node screenshots.mjs [folder] (default ../docs/screenshots): writes first-run-desktop.png
// and first-run-phone.png there.

import { mkdirSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { freePort, launchBrowser, makeLibrary, phone, repository, startService, tempFolder } from './harness.mjs';

const output = resolve(process.argv[2] || join(repository, 'docs', 'screenshots'));
const folder = tempFolder('ovenna-shots-');
const home = join(folder, 'home');
let service;
let browser;
try {
  await makeLibrary(join(home, 'Media'));
  mkdirSync(join(home, 'Documents'), { recursive: true });
  service = await startService({ home, address: `127.0.0.1:${await freePort()}` });
  mkdirSync(output, { recursive: true });
  const shots = [
    ['first-run-desktop.png', { viewport: { width: 1280, height: 800 } }],
    ['first-run-phone.png', { ...phone, deviceScaleFactor: 2 }],
  ];
  for (const [name, device] of shots) {
    browser = await launchBrowser({ device });
    const page = await browser.context.newPage();
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.goto(service.url('/'));
    await page.waitForSelector('body[data-list-shown]');
    await page.locator('#folder-list button', { hasText: 'Home' }).click();
    await page.waitForFunction(() => document.getElementById('folder-up').disabled === false);
    await page.screenshot({ path: join(output, name) });
    await browser.close();
    browser = null;
  }
} finally {
  await browser?.close();
  await service?.stop();
  rmSync(folder, { recursive: true, force: true });
}
