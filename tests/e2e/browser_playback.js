// Opens a page in headless Chromium (the system's, driven by playwright-core), lets its first
// audio element play, and prints one JSON object once that element has played SECONDS of
// media or TIMEOUT seconds have passed: the seconds played, whether it is paused, its error
// code, and the text of the element with id "state" (what the page tells its user).
//
//   node browser_playback.js URL SECONDS TIMEOUT
//
// Exit status 3 with {"launch_error": ...}: Chromium could not start on this machine.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

let chromium;
try {
  ({chromium} = require('playwright-core'));
} catch (e) {
  console.error('playwright-core is missing: run scripts/install-test-npm.sh');
  process.exit(2);
}

const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
               '--disable-background-networking', '--disable-component-update', '--disable-sync',
               '--mute-audio', '--autoplay-policy=no-user-gesture-required'];

async function main() {
  const [url, seconds, timeout] = process.argv.slice(2);
  const wanted = Number(seconds);
  const deadline = Date.now() + Number(timeout) * 1000;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-browser-'));
  let context;
  try {
    try {
      context = await chromium.launchPersistentContext(profile, {
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: FLAGS,
        timeout: 60000,
      });
    } catch (e) {
      console.log(JSON.stringify({launch_error: String(e.message || e)}));
      process.exitCode = 3;
      return;
    }
    const page = context.pages()[0] || await context.newPage();
    const response = await page.goto(url, {waitUntil: 'load', timeout: 60000});
    // Media time from the first moment it moves: the start point of a live stream is not 0.
    const observe = () => page.evaluate(() => {
      const audio = document.querySelector('audio');
      const state = document.getElementById('state');
      return {
        time: audio ? audio.currentTime : -1,
        paused: audio ? audio.paused : true,
        error: audio && audio.error ? audio.error.code : null,
        state: state ? state.textContent : '',
      };
    });
    let first = null;
    let seen = await observe();
    while (Date.now() < deadline) {
      seen = await observe();
      if (first === null && seen.time > 0) {
        first = seen.time;
      }
      if (first !== null && seen.time - first >= wanted) {
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    console.log(JSON.stringify({
      status: response ? response.status() : 0,
      played: first === null ? 0 : seen.time - first,
      paused: seen.paused,
      error: seen.error,
      state: seen.state,
    }));
  } finally {
    if (context) {
      await context.close();
    }
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
