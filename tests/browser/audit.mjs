// The page against the web's checkers, for the record:
//   node tests/browser/audit.mjs BASE_URL OUT_DIR
// axe-core in chromium in light and dark, at a desktop window and a phone, in
// both writing modes; the Nu HTML Checker over every kind of HTML answer the
// service gives; Lighthouse on desktop and mobile for /?r=42 and /?r=42#tate.
// Prints each tool's findings and exits 1 on any axe violation, HTML error
// or Lighthouse score below its target (100; 95 for #tate).
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import lighthouse from 'lighthouse';
import desktopConfig from 'lighthouse/core/config/desktop-config.js';
import {launch, kViewports} from './browser.mjs';

const require = createRequire(import.meta.url);
const [base, out] = process.argv.slice(2);
fs.mkdirSync(out, {recursive: true});
let failed = 0;

async function axe(browser) {
  const source = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  for (const [name, viewport] of Object.entries(kViewports)) {
    for (const scheme of ['light', 'dark']) {
      for (const fragment of ['', '#tate']) {
        const page = await browser.newPage();
        await page.setViewport(viewport);
        await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: scheme}]);
        await page.goto(`${base}/?r=42${fragment}`, {waitUntil: 'load'});
        await page.evaluate(source);
        const result = await page.evaluate(() => window.axe.run(document));
        const label = `axe ${name} ${scheme} ${fragment || 'horizontal'}`;
        console.log(`${label}: ${result.violations.length} violations, ${result.passes.length} rules passed`);
        for (const v of result.violations) {
          failed++;
          console.log(`  ${v.id} (${v.impact}): ${v.help}; ${v.nodes.map((n) => n.target).join(' ')}`);
        }
        await page.close();
      }
    }
  }
}

// Every kind of HTML answer: a seeded page, a queued one, a page at another
// path, and the 301 to a clean path (its body as the service sends it).
async function nu() {
  const answers = {
    'seeded.html': '/?r=42',
    'queued.html': '/',
    'other-path.html': '/x/y',
    'long-seed.html': '/?r=-9223372036854775808',
  };
  for (const [file, path] of Object.entries(answers)) {
    fs.writeFileSync(`${out}/${file}`, await (await fetch(base + path)).text());
  }
  const redirect = await fetch(base + '//rlg', {redirect: 'manual'});
  const type = redirect.headers.get('content-type') || '';
  console.log(`301 body: ${redirect.status} ${type}`);
  if (type.startsWith('text/html')) fs.writeFileSync(`${out}/redirect.html`, await redirect.text());
  const files = fs.readdirSync(out).filter((f) => f.endsWith('.html')).map((f) => `${out}/${f}`);
  const jar = require.resolve('vnu-jar/build/dist/vnu.jar');
  // vnu writes its JSON report to standard error.
  const run = spawnSync('java', ['-jar', jar, '--format', 'json', '--exit-zero-always', ...files],
                        {encoding: 'utf8'});
  if (run.status !== 0 || !run.stderr) throw new Error(`vnu failed: ${run.error || run.stderr}`);
  const messages = JSON.parse(run.stderr).messages;
  for (const f of files) {
    const mine = messages.filter((m) => m.url.endsWith(f.split('/').pop()));
    const errors = mine.filter((m) => m.type === 'error');
    console.log(`vnu ${f.split('/').pop()}: ${errors.length} errors, ${mine.length - errors.length} other messages`);
    for (const m of mine) console.log(`  ${m.type}${m.subType ? '/' + m.subType : ''}: ${m.message}`);
    failed += errors.length;
  }
}

async function lighthouseRuns(port) {
  for (const [form, config] of [['mobile', undefined], ['desktop', desktopConfig]]) {
    for (const fragment of ['', '#tate']) {
      const url = `${base}/?r=42${fragment}`;
      const result = await lighthouse(url, {port, output: 'json', logLevel: 'error'}, config);
      const lhr = result.lhr;
      const scores = Object.values(lhr.categories)
                         .map((c) => `${c.id} ${Math.round(c.score * 100)}`)
                         .join(', ');
      const target = fragment ? 95 : 100;
      console.log(`lighthouse ${lhr.lighthouseVersion} ${form} ${url}: ${scores}`);
      fs.writeFileSync(`${out}/lighthouse-${form}${fragment ? '-tate' : ''}.json`, result.report);
      for (const c of Object.values(lhr.categories)) {
        if (Math.round(c.score * 100) >= target) continue;
        failed++;
        for (const ref of c.auditRefs) {
          const a = lhr.audits[ref.id];
          if (ref.weight > 0 && a.score !== null && a.score < 1) {
            console.log(`  ${c.id}: ${a.id} ${a.score} ${a.displayValue || ''} ${a.title}`);
          }
        }
      }
    }
  }
}

const {browser, close} = await launch();
try {
  await axe(browser);
  await nu();
  await lighthouseRuns(Number(new URL(browser.wsEndpoint()).port));
} finally {
  await close();
}
console.log(failed === 0 ? 'ok' : `${failed} findings`);
process.exit(failed === 0 ? 0 : 1);
