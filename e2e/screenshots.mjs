// Makes the README's picture of the phone player: the library right under the header with a
// song playing in the bar docked at the bottom, on a 390 x 844 phone, in Chromium. Run by hand:
//   node e2e/screenshots.mjs [phone-player.png]   (default ../docs/screenshots/phone-player.png)

import { mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';

import { freePort, launchBrowser, makeLibrary, phone, repository, startService, tempFolder } from './harness.mjs';

const output = resolve(process.argv[2] || join(repository, 'docs', 'screenshots', 'phone-player.png'));
const folder = tempFolder('ovenna-shots-');
const home = join(folder, 'home');
let service;
let browser;
try {
  await makeLibrary(join(home, 'Music'));
  service = await startService({ home, address: `127.0.0.1:${await freePort()}` });
  browser = await launchBrowser({ device: { ...phone, deviceScaleFactor: 2 } });
  const page = await browser.context.newPage();
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.goto(service.url('/'));
  await page.waitForSelector('body[data-list-shown]');
  await page.locator('#list .main', { hasText: 'Opening' }).tap();
  await page.waitForFunction(() => document.querySelector('#audio').currentTime > 1.2);
  await page.$eval('#audio', (audio) => audio.pause());
  await page.waitForSelector('#dock:visible');
  mkdirSync(dirname(output), { recursive: true });
  await page.screenshot({ path: output });
  console.log(`wrote ${output}`);
} finally {
  await browser?.close();
  await service?.stop();
  rmSync(folder, { recursive: true, force: true });
}
