// Sync done by the service, seen on the page: "Find the offset" for a dub that is 300 ms early
// suggests +300 ms and Apply previews it; "Fit to speech" moves late subtitles' cues onto the
// speech of an espeak-ng scene.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { endRun, ffmpeg, makeFlashBeepClip, openServicePage, startRun, tempFolder } from './harness.mjs';

const folder = tempFolder('ovenna-sync-');
const home = join(folder, 'home');
const films = join(home, 'Music', 'Films');
let run;
// Where each sentence of the spoken scene is heard, in seconds.
const spoken = [];
const lateBy = 3;

// The first and last loud sample of a mono 16-bit WAV from espeak-ng, in seconds, and its length.
function loudPart(wav) {
  const bytes = readFileSync(wav);
  const rate = bytes.readUInt32LE(24);
  const data = bytes.indexOf('data') + 8;
  let first = -1, last = -1;
  for (let i = data, n = 0; i + 1 < bytes.length; i += 2, n++) {
    if (Math.abs(bytes.readInt16LE(i)) > 1000) {
      if (first < 0) first = n;
      last = n;
    }
  }
  return { from: first / rate, to: last / rate, length: (bytes.length - data) / 2 / rate };
}

async function makeSpokenScene(path) {
  const sentences = ['The train leaves at nine.', 'We have to hurry, or we will miss it.',
    'Where did you put the tickets?', 'They were on the kitchen table this morning.', 'Look in your coat.',
    'The left pocket, I think, next to the keys.', 'Found them. Let us go.', 'Did you lock the door?'];
  const inputs = [];
  let graph = '';
  let at = 1.5;
  sentences.forEach((sentence, i) => {
    const wav = join(folder, `line${i}.wav`);
    execFileSync('espeak-ng', ['-v', 'en', '-s', '160', '-w', wav, sentence]);
    const loud = loudPart(wav);
    const delay = Math.round(at * 1000);
    inputs.push('-i', wav);
    graph += `[${i}:a]aresample=48000,adelay=${delay}|${delay},apad[s${i}];`;
    spoken.push({ start: delay / 1000 + loud.from, end: delay / 1000 + loud.to });
    at = delay / 1000 + loud.length + 0.7 + 1.5 * ((i * 0.618) % 1);
  });
  const length = Math.ceil(at + 2);
  graph += `anoisesrc=d=${length}:c=pink:seed=7:a=0.05[bed];[bed]${sentences.map((_, i) => `[s${i}]`).join('')}` +
    `amix=inputs=${sentences.length + 1}:normalize=0:duration=first[out]`;
  await ffmpeg([...inputs, '-f', 'lavfi', '-i', `color=c=gray:s=64x64:r=10:d=${length}`, '-filter_complex', graph,
    '-map', `${sentences.length}:v`, '-map', '[out]', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-ac', '2', '-movflags', '+faststart', path]);
}

function stamp(seconds) {
  const ms = Math.round(seconds * 1000);
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  return `${pad(Math.floor(ms / 3600000))}:${pad(Math.floor(ms / 60000) % 60)}:${pad(Math.floor(ms / 1000) % 60)},${pad(ms % 1000, 3)}`;
}

before(async () => {
  mkdirSync(films, { recursive: true });
  const clip = join(folder, 'clip.mp4');
  await makeFlashBeepClip(clip);
  // The dub's sound comes 300 ms early: Voice Sync must hold it back by +300 ms.
  await ffmpeg(['-i', clip, '-filter_complex', '[0:a]atrim=start=0.3,asetpts=PTS-STARTPTS,apad=whole_dur=2[early]',
    '-map', '0:v', '-map', '0:a', '-map', '[early]', '-c:v', 'copy', '-c:a', 'aac', '-movflags', '+faststart',
    join(films, 'Dubbed Walk.mp4')]);
  await makeSpokenScene(join(films, 'Spoken Scene.mp4'));
  writeFileSync(join(films, 'Spoken Scene.en.srt'), spoken.map((line, i) =>
    `${i + 1}\n${stamp(line.start + lateBy)} --> ${stamp(line.end + lateBy)}\nLine ${i + 1}\n`).join('\n'));
  run = await startRun(home);
});

after(() => endRun(run, folder));

function row(page, title) {
  return page.locator('#list [role=listitem] button', { has: page.locator('.main', { hasText: title }) });
}

test('"Find the offset" suggests +300 ms for a dub 300 ms early, and Apply previews and saves it', async () => {
  const page = await openServicePage(run);
  await row(page, 'Dubbed Walk').click();
  await page.waitForSelector('#audio-choice:visible');
  await page.selectOption('#audio-track', '1');
  await page.click('#find-offset');
  await page.waitForSelector('#suggestion:visible', { timeout: 60000 });
  assert.match(await page.textContent('#suggestion-text'), /^Suggested: \+300 ms \(confidence (high|medium)\) —$/);
  await page.click('#apply-suggestion');
  assert.equal(await page.inputValue('#offset'), '300');
  assert.equal(await page.textContent('#offset-value'), '+300 ms');
  // The preview plays the dub at +300 ms, and the timing is saved.
  await page.waitForFunction(() => /^\/library\/video\/file\?.*voiceSyncMs=300&audio=1$/.test(
    document.querySelector('#video').getAttribute('src') || ''), null, { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('#sync-message').textContent.includes('+300 ms'), null,
    { timeout: 60000 });
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('"Fit to speech" moves the cues of late subtitles onto the speech, on the playing video', async () => {
  const page = await openServicePage(run);
  await row(page, 'Spoken Scene').click();
  await page.waitForSelector('#subtitle-choice:visible');
  await page.selectOption('#subtitle-track', '0');
  await page.waitForSelector('#subtitle-timing:visible');
  const firstCue = () => page.evaluate(() => {
    const cues = document.querySelector('#video track')?.track?.cues;
    return cues && cues.length ? cues[0].startTime : null;
  });
  await page.waitForFunction(() => document.querySelector('#video track')?.track?.cues?.length > 0);
  assert.ok(Math.abs(await firstCue() - (spoken[0].start + lateBy)) < 0.01);
  await page.click('#fit-subtitles');
  await page.waitForFunction(() => document.querySelector('#subtitle-timing-message').textContent.startsWith('Fitted'),
    null, { timeout: 60000 });
  const fitted = await firstCue();
  assert.ok(Math.abs(fitted - spoken[0].start) < 0.15, `first cue at ${fitted} s, speech at ${spoken[0].start} s`);
  assert.ok(Math.abs(Number(await page.inputValue('#subtitle-offset')) + lateBy * 1000) <= 100);
  // The slider moves the cues at once as well.
  await page.locator('#subtitle-offset').fill('0');
  assert.ok(Math.abs(await firstCue() - (spoken[0].start + lateBy)) < 0.01);
  assert.deepEqual(page.problems, []);
  await page.close();
});
