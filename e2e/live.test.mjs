// The live form of a converting preparation played by a player nobody here wrote: hls.js (from
// npm, handed to the page by the test, never part of web/) plays the finished form to its end
// and the element fires "ended". A film of 8 s and one frame at 24 fps is the case that used to
// end in a segment of that one frame, at which hls.js stalled for good.

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { endRun, ffmpeg, startRun, tempFolder } from './harness.mjs';

const hlsPath = createRequire(import.meta.url).resolve('hls.js/dist/hls.min.js');

const folder = tempFolder('ovenna-e2e-live-');
const home = join(folder, 'home');
const id = 'Films/One Frame Over.mkv';
let run;
let service;
let browser;

before(async () => {
  // FFmpeg behind a wrapper that reads the source of a run with two outputs at its own speed,
  // so the record still says "preparing", with its liveUrl, when the test first looks.
  const tools = join(folder, 'tools');
  mkdirSync(tools, { recursive: true });
  writeFileSync(join(tools, 'ffmpeg'), [
    '#!/bin/sh',
    `case " $* " in *' -f tee '*) PATH='${process.env.PATH}' exec ffmpeg -re "$@";; esac`,
    `PATH='${process.env.PATH}' exec ffmpeg "$@"`, '',
  ].join('\n'));
  chmodSync(join(tools, 'ffmpeg'), 0o755);
  mkdirSync(join(home, 'Music', 'Films'), { recursive: true });
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=160x120:r=24:d=8.04', '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:d=8.04',
                '-c:v', 'libx265', '-x265-params', 'log-level=error', '-pix_fmt', 'yuv420p', '-c:a', 'ac3',
                join(home, 'Music', id)]);
  run = await startRun(home, { PATH: `${tools}:${process.env.PATH}` });
  ({ service, browser } = run);
});

after(() => endRun(run, folder));

test('hls.js plays the finished live form to its end', async () => {
  const query = new URLSearchParams({ id, voiceSyncMs: '0' });
  let reply = await (await fetch(service.url(`/library/mkv/prepare?${query}&live=1`), { method: 'POST' })).json();
  let liveUrl = reply.preparation.liveUrl;
  for (const started = Date.now(); reply.preparation.status === 'preparing' && Date.now() - started < 60000;) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    reply = await (await fetch(service.url(`/library/mkv/prepare?${query}`))).json();
    liveUrl ||= reply.preparation.liveUrl;
  }
  assert.equal(reply.preparation.status, 'ready', JSON.stringify(reply.preparation));
  assert.ok(liveUrl, 'the record named its live form while it was preparing');
  const playlist = await (await fetch(service.url(liveUrl))).text();
  assert.match(playlist, /#EXT-X-ENDLIST\n$/);
  const durations = [...playlist.matchAll(/#EXTINF:([0-9.]+)/g)].map((match) => Number(match[1]));
  assert.ok(durations.at(-1) >= 0.5, `last segment ${durations.at(-1)} s`);

  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await page.goto(service.url('/'));
  await page.addScriptTag({ path: hlsPath });
  const played = await page.evaluate(async (url) => {
    const video = document.createElement('video');
    video.muted = true;
    document.body.append(video);
    const hls = new Hls();
    const errors = [];
    hls.on(Hls.Events.ERROR, (event, data) => errors.push(`${data.details}${data.fatal ? ' (fatal)' : ''}`));
    const parsed = new Promise((resolve) => hls.on(Hls.Events.MANIFEST_PARSED, resolve));
    hls.loadSource(url);
    hls.attachMedia(video);
    await parsed;
    const ended = new Promise((resolve) => video.addEventListener('ended', () => resolve(true), { once: true }));
    video.playbackRate = 2;
    await video.play();
    // The film lasts 8 s: at twice its speed it ends in about 4 s.
    const result = await Promise.race([ended, new Promise((resolve) => setTimeout(() => resolve(false), 30000))]);
    return { ended: result, currentTime: video.currentTime, duration: video.duration, errors };
  }, service.url(liveUrl));
  assert.equal(played.ended, true, `no "ended": ${JSON.stringify(played)}`);
  assert.ok(Math.abs(played.currentTime - played.duration) < 0.01, JSON.stringify(played));
  assert.ok(played.duration > 8, JSON.stringify(played));
  assert.deepEqual(problems, []);
  await page.close();
});
