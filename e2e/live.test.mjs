// The live form of a converting preparation. First hls.js alone (from npm, handed to the page
// by the test) plays the finished form to its end and the element fires "ended": a film of 8 s
// and one frame at 24 fps is the case that used to end in a segment of that one frame, at which
// hls.js stalled for good. Then the page's own player, while a 3-minute film converts at about
// real time: the whole length from the first frame, a seek far past the conversion, subtitles on
// the element that plays, a reload that comes back to the same moment, and the second
// language's sound.

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { endRun, ffmpeg, openServicePage, startRun, tempFolder, waitUntilPlayedPast } from './harness.mjs';

const hlsPath = createRequire(import.meta.url).resolve('hls.js/dist/hls.min.js');

const folder = tempFolder('ovenna-e2e-live-');
const home = join(folder, 'home');
const id = 'Films/One Frame Over.mkv';
const film = { id: 'Films/Night Harbour.mkv', title: 'Night Harbour', seconds: 180, cue: 'Far out in the harbour' };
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
  // HEVC with AC3 5.1 (both convert): English (a 440 Hz tone) and Japanese (880 Hz), and an
  // English subtitle cue from 140 s to 150 s.
  const srt = join(folder, 'night.srt');
  writeFileSync(srt, `1\n00:02:20,000 --> 00:02:30,000\n${film.cue}\n\n`);
  await ffmpeg(['-f', 'lavfi', '-i', `testsrc2=s=160x120:r=24:d=${film.seconds}`,
                '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:d=${film.seconds}`,
                '-f', 'lavfi', '-i', `sine=frequency=880:sample_rate=48000:d=${film.seconds}`, '-i', srt,
                '-map', '0:v', '-map', '1:a', '-map', '2:a', '-map', '3:s', '-c:v', 'libx265', '-x265-params', 'log-level=error',
                '-pix_fmt', 'yuv420p', '-c:a', 'ac3', '-ac', '6', '-c:s', 'srt', '-metadata:s:a:0', 'language=eng',
                '-metadata:s:a:1', 'language=jpn', '-metadata:s:s:0', 'language=eng',
                join(home, 'Music', film.id)]);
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

describe('the page plays a film while it converts', () => {
  let page;
  const status = () => page.evaluate(async (item) => {
    const reply = await fetch(`/library/mkv/prepare?${new URLSearchParams({ id: item, voiceSyncMs: '0' })}`);
    return (await reply.json()).preparation.status;
  }, film.id);
  const openFilm = async () => {
    await page.locator('#list [role=listitem] button', { has: page.locator('.main', { hasText: film.title }) }).click();
    await page.waitForFunction((title) => document.getElementById('now-title').textContent === title, film.title);
  };

  before(async () => {
    page = await openServicePage(run);
  });

  after(() => page?.close());

  test('the whole length from the first frame; a seek to 80 % plays there, with the chosen subtitles', async () => {
    await openFilm();
    await page.waitForSelector('#prepare-button:visible');
    // The length the seek bar has when the first frame is on screen.
    await page.evaluate(() => {
      new MutationObserver((changes, observer) => {
        const video = document.querySelector('#live-video');
        if (!video) return;
        observer.disconnect();
        video.requestVideoFrameCallback(() => { window.firstFrameDuration = video.duration; });
      }).observe(document.querySelector('.stage'), { childList: true });
    });
    await page.click('#prepare-button');
    await page.waitForFunction(() => window.firstFrameDuration !== undefined, null, { timeout: 30000 });
    const length = await page.evaluate(() => window.firstFrameDuration);
    assert.ok(Math.abs(length - film.seconds) < 0.5, `the seek bar is ${length} s long at the first frame`);
    assert.equal(await status(), 'preparing');
    assert.match(await page.textContent('#live-note'), /^Playing while it converts: the copy is being made/);

    await page.selectOption('#subtitle-track', { label: 'English' });
    const at = film.seconds * 0.8;
    await page.$eval('#live-video', (video, seconds) => { video.currentTime = seconds; }, at);
    await waitUntilPlayedPast(page, '#live-video', at + 0.5);
    const there = await page.$eval('#live-video', (video) => video.currentTime);
    assert.ok(there < at + 5, `plays at ${there} s after a seek to ${at} s`);
    await page.waitForFunction((text) => {
      const tracks = [...document.querySelector('#live-video').textTracks].filter((t) => t.mode === 'showing');
      return tracks.some((t) => [...(t.activeCues || [])].some((cue) => cue.text === text));
    }, film.cue, { timeout: 10000 });
    assert.equal(await status(), 'preparing', 'the conversion is still running');
    assert.deepEqual(page.problems, []);
  });

  test('a reload during the conversion comes back to the same moment', async () => {
    await page.$eval('#live-video', (video) => video.pause());
    const left = await page.$eval('#live-video', (video) => video.currentTime);
    await page.waitForFunction(async ([item, ms]) => {
      const reply = await (await fetch('/library/progress')).json();
      return reply.items.some((state) => state.id === item && Math.abs(state.positionMs - ms) < 1000);
    }, [film.id, left * 1000], { timeout: 10000 });

    await page.reload();
    await page.waitForSelector('body[data-list-shown]');
    await openFilm();
    await page.waitForSelector('#resume-button:visible', { timeout: 30000 });
    const offer = /^Resume at (\d+):(\d\d)$/.exec(await page.textContent('#resume-button'));
    assert.ok(offer && Math.abs(Number(offer[1]) * 60 + Number(offer[2]) - left) <= 1, `${offer?.[0]} for ${left} s`);
    await page.waitForSelector('#live-video');
    await page.click('#resume-button');
    await waitUntilPlayedPast(page, '#live-video', left + 0.3);
    const there = await page.$eval('#live-video', (video) => video.currentTime);
    assert.ok(there < left + 5, `plays at ${there} s after a resume at ${left} s`);
    assert.equal(await status(), 'preparing', 'the conversion is still running');
    assert.deepEqual(page.problems, []);
  });

  test('the second language is heard at once during the conversion, from the same moment', async () => {
    // The loudest tone of what the live form's element plays.
    await page.evaluate(() => {
      const context = new AudioContext();
      const analyser = context.createAnalyser();
      analyser.fftSize = 4096;
      context.createMediaElementSource(document.querySelector('#live-video')).connect(analyser);
      analyser.connect(context.destination);
      const bins = new Float32Array(analyser.frequencyBinCount);
      window.loudestTone = () => {
        analyser.getFloatFrequencyData(bins);
        let loudest = 0;
        for (let i = 1; i < bins.length; i++) if (bins[i] > bins[loudest]) loudest = i;
        return (loudest * context.sampleRate) / analyser.fftSize;
      };
    });
    const hearing = (hz) => page.waitForFunction((tone) => Math.abs(window.loudestTone() - tone) < 30, hz, { timeout: 10000 });
    await hearing(440);
    const before = await page.$eval('#live-video', (video) => video.currentTime);
    await page.selectOption('#audio-track', '1');
    await hearing(880);
    const after = await page.$eval('#live-video', (video) => video.currentTime);
    assert.ok(after >= before && after < before + 5, `from ${before} s to ${after} s`);
    assert.equal(await status(), 'preparing', 'the conversion is still running');
    assert.deepEqual(page.problems, []);
  });
});
