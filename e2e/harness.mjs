// What the browser tests stand on: media made with the real FFmpeg, the real service started on
// a free loopback port with this repository's web/ folder, and Debian's Chromium driven by
// playwright-core. Nothing is downloaded.

import { execFile, execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repository = resolve(here, '..');
export const webRoot = join(repository, 'web');
export const binary = process.env.OVENNA_BINARY || join(repository, 'build', 'ovenna-local-streamer');
export const chromiumPath = process.env.OVENNA_CHROMIUM || '/usr/bin/chromium';
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const run = promisify(execFile);

// A module of the page that imports nothing, loaded into the test itself: as a data: address,
// so that Node reads it as the ES module it is (the page's files end in .js, and no
// package.json beside them says what they are; Debian's Node 18 would take them for CommonJS).
export function importPageModule(relative) {
  const source = readFileSync(join(webRoot, relative), 'utf8');
  return import(`data:text/javascript;charset=utf-8,${encodeURIComponent(source)}`);
}

export function tempFolder(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Runs FFmpeg with `args` and waits for it; throws with its error output on failure.
export async function ffmpeg(args) {
  await run('ffmpeg', ['-nostdin', '-y', '-loglevel', 'error', ...args], { maxBuffer: 1 << 24 });
}

// The flash-and-beep clip: 2 s of black, 64x64 at 25 fps, one white frame at 1.0 s and a 1 kHz
// beep from 1.0 s to 1.2 s, H.264 and AAC in an MP4. The moment both marks share shows how far
// a Voice Sync copy moved the sound.
export const flashBeepSeconds = 1.0;
export async function makeFlashBeepClip(path) {
  const at = String(flashBeepSeconds);
  await ffmpeg([
    '-f', 'lavfi', '-i',
    `color=c=black:s=64x64:r=25:d=2,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='between(t,${at}-0.001,${at}+0.001)'`,
    '-f', 'lavfi', '-i', `aevalsrc='if(between(t,${at},${at}+0.2),0.8*sin(2*PI*1000*(t-${at})),0)':s=48000:d=2`,
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-ac', '2', '-c:a', 'aac', '-movflags', '+faststart', path,
  ]);
}

// A small library below `root`:
//   Nina Park/Quiet Rooms/01 - Opening.mp3            audio
//   Clips/Demo/Harbour Walk.mp4                       H.264 + AAC, 8 s
//   Sync/Marks/Flash Beep.mp4                         the flash-and-beep clip
//   TV/Show/Season 1/01 - Pilot.mkv                   10-bit H.264 + AC3, 20 s: both streams
//                                                     convert, long enough for the progress to show
//   TV/Show/Season 1/02 - Second.mkv                  H.264 + AC3, 2 s
export async function makeLibrary(root) {
  const file = (relative) => {
    const path = join(root, relative);
    mkdirSync(dirname(path), { recursive: true });
    return path;
  };
  const tone = ['-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000'];
  await Promise.all([
    ffmpeg([...tone, '-t', '3', '-c:a', 'libmp3lame', file('Nina Park/Quiet Rooms/01 - Opening.mp3')]),
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=320x240:r=25', ...tone, '-t', '8', '-c:v', 'libx264',
            '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart',
            file('Clips/Demo/Harbour Walk.mp4')]),
    makeFlashBeepClip(file('Sync/Marks/Flash Beep.mp4')),
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=960x540:r=25', ...tone, '-t', '20', '-c:v', 'libx264',
            '-preset', 'ultrafast', '-pix_fmt', 'yuv420p10le', '-c:a', 'ac3',
            file('TV/Show/Season 1/01 - Pilot.mkv')]),
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=320x240:r=25', ...tone, '-t', '2', '-c:v', 'libx264',
            '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'ac3',
            file('TV/Show/Season 1/02 - Second.mkv')]),
  ]);
}

// A film as people keep them, 4 s: HEVC video, an English AC3 5.1 track first (440 Hz), a
// Japanese AAC track second (880 Hz), and an English SubRip and a Japanese ASS subtitle track,
// each with one cue from 0.5 s to 3.5 s.
export const filmCues = { english: 'Hello from the English track', japanese: '日本語の字幕です' };
export async function makeTwoLanguageFilm(path) {
  mkdirSync(dirname(path), { recursive: true });
  const srt = `${path}.en.tmp.srt`;
  const ass = `${path}.ja.tmp.ass`;
  writeFileSync(srt, `1\n00:00:00,500 --> 00:00:03,500\n${filmCues.english}\n\n`);
  writeFileSync(ass, [
    '[Script Info]', 'ScriptType: v4.00+', '', '[V4+ Styles]',
    'Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding',
    'Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0', '',
    '[Events]', 'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text',
    `Dialogue: 0,0:00:00.50,0:00:03.50,Default,,0,0,0,,${filmCues.japanese}`, '',
  ].join('\n'));
  try {
    await ffmpeg([
      '-f', 'lavfi', '-i', 'testsrc2=s=160x120:r=25:d=4',
      '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:d=4',
      '-f', 'lavfi', '-i', 'sine=frequency=880:sample_rate=48000:d=4',
      '-i', srt, '-i', ass,
      '-map', '0:v', '-map', '1:a', '-map', '2:a', '-map', '3:s', '-map', '4:s',
      '-c:v', 'libx265', '-x265-params', 'log-level=error', '-pix_fmt', 'yuv420p',
      '-c:a:0', 'ac3', '-ac:a:0', '6', '-c:a:1', 'aac', '-ac:a:1', '2', '-c:s:0', 'srt', '-c:s:1', 'ass',
      '-metadata:s:a:0', 'language=eng', '-metadata:s:a:1', 'language=jpn',
      '-metadata:s:s:0', 'language=eng', '-metadata:s:s:1', 'language=jpn', path,
    ]);
  } finally {
    rmSync(srt, { force: true });
    rmSync(ass, { force: true });
  }
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

// The service, started with a home folder whose Music folder is the library. `wrap` runs it
// through another program first (e.g. "ip netns exec NAME"). Resolves once it listens. The port
// of `address` was free a moment ago; when another program took it meanwhile, the service is
// started once more on a new free port of the same host.
export async function startService(options) {
  try {
    return await startServiceOnce(options);
  } catch (error) {
    if (!/could not start on/.test(error.message)) throw error;
    const host = options.address.slice(0, options.address.lastIndexOf(':'));
    return startServiceOnce({ ...options, address: `${host}:${await freePort()}` });
  }
}

async function startServiceOnce({ home, address, wrap = [], extraEnv = {} }) {
  mkdirSync(join(home, 'Music'), { recursive: true });
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    OVENNA_NO_BROWSER: '1',
    OVENNA_HELPER_ADDR: address,
    OVENNA_WEB_ROOT: webRoot,
    ...extraEnv,
  };
  const [program, ...args] = [...wrap, binary];
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const service = {
    child,
    output: () => output,
    url: (path = '/') => `http://${address}${path}`,
    // The match of `pattern` in the console output, once it is there.
    async waitForOutput(pattern, timeoutMs = 10000) {
      for (const started = Date.now(); Date.now() - started < timeoutMs;) {
        const match = pattern.exec(output);
        if (match) return match;
        await new Promise((resolveWait) => setTimeout(resolveWait, 50));
      }
      throw new Error(`no ${pattern} in the service's output:\n${output}`);
    },
    // Ends the service by its own process id.
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((resolveEnd) => child.once('exit', resolveEnd));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      await ended;
      clearTimeout(timer);
    },
  };
  await new Promise((resolveStart, reject) => {
    const timer = setTimeout(() => reject(new Error(`the service did not start:\n${output}`)), 30000);
    const onData = (chunk) => {
      output += chunk;
      if (output.includes('listening on')) {
        clearTimeout(timer);
        resolveStart();
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (status) => {
      clearTimeout(timer);
      reject(new Error(`the service ended with ${status}:\n${output}`));
    });
  });
  return service;
}

// Flags for Debian's Chromium on a closed machine, run as root.
export const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

// A phone as the page meets it: a narrow screen that is touched, not clicked.
export const phone = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 3 };

// A browser context on a new, empty profile folder. `executablePath` may be a wrapper script;
// `device` (such as `phone`) sets the screen, touch and mobile mode.
export async function launchBrowser({ executablePath = chromiumPath, device = { viewport: { width: 1280, height: 900 } } } = {}) {
  const profile = tempFolder('ovenna-e2e-profile-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    chromiumSandbox: false,
    args: chromiumArgs,
    ...device,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// What a test file runs against: the service with `home` on a free port (with `extraEnv`),
// and a browser of its own.
export async function startRun(home, extraEnv) {
  const service = await startService({ home, address: `127.0.0.1:${await freePort()}`, extraEnv });
  const browser = await launchBrowser();
  return { service, browser };
}

// Ends what startRun started (either part may be missing when it failed) and removes `folder`.
export async function endRun(run, folder) {
  await run?.browser?.close();
  await run?.service?.stop();
  rmSync(folder, { recursive: true, force: true });
}

// The service's page in a new tab, once its list is shown; `page.problems` collects the page's
// uncaught errors.
export async function openServicePage({ service, browser }) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await page.goto(service.url('/'));
  await page.waitForSelector('body[data-list-shown]');
  page.problems = problems;
  return page;
}

// What axe-core finds wrong with the page as it stands: "rule: first element" for each violation.
export async function accessibilityViolations(page) {
  await page.addScriptTag({ path: axePath });
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id}: ${v.nodes[0]?.target.join(' ')}`);
  });
}

// Waits until the playing element's clock passes `seconds` (it really plays).
export async function waitUntilPlayedPast(page, selector, seconds) {
  await page.waitForFunction(([s, t]) => {
    const media = document.querySelector(s);
    return media && !media.paused && media.readyState >= 2 && media.currentTime > t;
  }, [selector, seconds], { timeout: 30000 });
}


// Two network namespaces joined by a veth pair: "server" holds 10.215.<n>.1, "client"
// 10.215.<n>.2. A device of the home network for real, without touching this machine's own
// network. Needs root and "ip netns".
export function makeNamespacePair() {
  const id = String(process.pid);
  const subnet = `10.215.${process.pid % 250}.`;
  const pair = {
    server: `ovenna-websrv-${id}`,
    client: `ovenna-webcli-${id}`,
    serverAddress: `${subnet}1`,
    clientAddress: `${subnet}2`,
    remove() {
      for (const name of [pair.server, pair.client]) {
        try { execFileSync('ip', ['netns', 'del', name], { stdio: 'ignore' }); } catch { /* already gone */ }
      }
    },
  };
  const serverLink = `ows${id}`.slice(0, 15), clientLink = `owc${id}`.slice(0, 15);
  const steps = [
    ['netns', 'add', pair.server],
    ['netns', 'add', pair.client],
    ['-n', pair.server, 'link', 'add', serverLink, 'type', 'veth', 'peer', 'name', clientLink, 'netns', pair.client],
    ['-n', pair.server, 'addr', 'add', `${pair.serverAddress}/24`, 'dev', serverLink],
    ['-n', pair.client, 'addr', 'add', `${pair.clientAddress}/24`, 'dev', clientLink],
    ['-n', pair.server, 'link', 'set', serverLink, 'up'],
    ['-n', pair.client, 'link', 'set', clientLink, 'up'],
    ['-n', pair.server, 'link', 'set', 'lo', 'up'],
    ['-n', pair.client, 'link', 'set', 'lo', 'up'],
  ];
  try {
    for (const step of steps) execFileSync('ip', step, { stdio: 'pipe' });
  } catch (error) {
    pair.remove();
    throw error;
  }
  return pair;
}

// A script that starts Chromium inside network namespace `name`.
export function chromiumInNamespace(folder, name) {
  const path = join(folder, `chromium-in-${name}`);
  writeFileSync(path, `#!/bin/sh\nexec ip netns exec '${name}' '${chromiumPath}' "$@"\n`);
  chmodSync(path, 0o755);
  return path;
}
