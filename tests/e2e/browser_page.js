// Opens a page in headless Chromium (the system's, driven by playwright-core) and prints one
// JSON object: the rendered text, the headings, every link with the status, content type and
// first bytes its target answers, the number of script elements, and whether the document
// parsed as XML. Writes a screenshot when a path is given.
//
//   node browser_page.js URL [SCREENSHOT]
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
               '--disable-background-networking', '--disable-component-update', '--disable-sync'];

async function main() {
  const [url, screenshot] = process.argv.slice(2);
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
    const result = await page.evaluate(async () => {
      const links = [];
      for (const a of document.querySelectorAll('a')) {
        const link = {href: a.getAttribute('href'), text: a.textContent};
        if (/^https?:\/\/127\.0\.0\.1[:/]/.test(a.href)) {
          // Our own server's link: what a click would get (the first bytes of a stream).
          const abort = new AbortController();
          try {
            const reply = await fetch(a.href, {signal: abort.signal});
            link.status = reply.status;
            link.contentType = reply.headers.get('content-type');
            const first = await reply.body.getReader().read();
            link.bytes = first.value ? first.value.length : 0;
          } catch (e) {
            link.error = String(e);
          }
          abort.abort();
        }
        links.push(link);
      }
      return {
        text: document.body ? document.body.innerText : '',
        headings: [...document.querySelectorAll('h2')].map((h) => h.textContent),
        links,
        scripts: document.querySelectorAll('script').length,
        parseErrors: document.getElementsByTagName('parsererror').length,
        contentType: document.contentType,
      };
    });
    result.status = response ? response.status() : 0;
    if (screenshot) {
      await page.screenshot({path: screenshot, fullPage: true});
    }
    console.log(JSON.stringify(result));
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
