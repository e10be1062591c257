// The lyric page as readers use it, in chromium:
//   node tests/browser/page_views.mjs BASE_URL [SEEDS]
// - the address bar holds the lyric's permalink, its canonical link names it,
//   and "もう一曲" adds to the history, so Back walks the lyrics read;
// - in the vertical view (#tate), at a desktop window and a phone, for SEEDS
//   seeds (default 200): every line lies within the sheet or a sign that
//   more columns follow is shown, nothing scrolls into empty space, the page
//   itself never scrolls sideways, and the last column's source shows whole
//   without widening what scrolls;
// - on a phone a second tap closes a line's source, and every source is in
//   the accessibility tree.
// Prints one line per failure and a summary; exits 1 on any failure.
import {launch, kViewports} from './browser.mjs';

const [base, seedArg = '200'] = process.argv.slice(2);
if (!base) {
  console.error('usage: page_views.mjs BASE_URL [SEEDS]');
  process.exit(2);
}
const seeds = Number(seedArg);
const failures = [];
const fail = (what) => {
  failures.push(what);
  console.log('FAIL ' + what);
};

async function permalinkAndHistory(browser) {
  const page = await browser.newPage();
  await page.setViewport(kViewports.desktop);
  await page.goto(base + '/robots.txt');
  const start = await page.evaluate(() => history.length);
  const shown = async () => page.evaluate(() => ({
    url: location.href,
    seed: document.getElementById('lyric').dataset.seed,
    canonical: document.querySelector('link[rel=canonical]')?.href ?? null,
    length: history.length,
  }));
  await page.goto(base + '/');
  const read = [await shown()];
  for (let i = 0; i < 2; ++i) {
    await Promise.all([page.waitForNavigation(), page.click('#another')]);
    read.push(await shown());
  }
  read.forEach((s, i) => {
    const want = `${base}/?r=${s.seed}`;
    if (s.url !== want) fail(`lyric ${i}: address bar ${s.url}, not ${want}`);
    // The canonical link is absolute, at the service's public origin when it
    // has one.
    const canonical = s.canonical ? new URL(s.canonical) : null;
    if (!canonical || !/^https?:$/.test(canonical.protocol) ||
        canonical.pathname + canonical.search !== `/?r=${s.seed}`) {
      fail(`lyric ${i}: canonical ${s.canonical}, not the permalink of ${s.seed}`);
    }
    if (s.length !== start + 1 + i) fail(`lyric ${i}: history.length ${s.length}, not ${start + 1 + i}`);
  });
  for (let i = read.length - 2; i >= 0; --i) {
    await page.goBack();
    const back = await shown();
    if (back.url !== read[i].url || back.seed !== read[i].seed) {
      fail(`Back from lyric ${i + 1}: ${back.url} (seed ${back.seed}), not ${read[i].url}`);
    }
  }
  await page.goBack();
  if (!page.url().endsWith('/robots.txt')) fail(`Back past the first lyric: ${page.url()}`);
  await page.close();
}

// A line's source on a phone: the first tap shows it, the second hides it
// (no hover sticks); and a screen reader finds every source without any.
async function sourcesByTouchAndScreenReader(browser) {
  const page = await browser.newPage();
  await page.setViewport(kViewports.phone);
  await page.goto(`${base}/?r=42`, {waitUntil: 'load'});
  const tipWidth = () => page.evaluate(
      () => document.querySelector('.line .source').getBoundingClientRect().width);
  await page.tap('.line');
  if (!((await tipWidth()) > 20)) fail('a tap on a line does not show its source');
  await page.tap('.line');
  if (!((await tipWidth()) <= 1)) fail('a second tap on a line does not hide its source');
  const titles = await page.evaluate(
      () => [...document.querySelectorAll('.source .title')].map((s) => s.textContent));
  const tree = JSON.stringify(await page.accessibility.snapshot({interestingOnly: false}));
  const missing = titles.filter((t) => !tree.includes(JSON.stringify(t).slice(1, -1)));
  if (titles.length === 0 || missing.length > 0) {
    fail(`sources out of the accessibility tree: ${missing.join(', ') || 'none on the page'}`);
  }
  await page.close();
}

// What the vertical view shows of the lyric now.
function measure() {
  const lyric = document.getElementById('lyric');
  const more = document.getElementById('more');
  const box = lyric.getBoundingClientRect();
  const style = getComputedStyle(lyric);
  let first = Infinity, last = -Infinity;
  for (const e of lyric.children) {
    const r = e.getBoundingClientRect();
    first = Math.min(first, r.left);
    last = Math.max(last, r.right);
  }
  const lines = [...lyric.querySelectorAll('.line')];
  const outside = lines.filter((l) => {
    const r = l.getBoundingClientRect();
    return r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 ||
        r.bottom > box.bottom + 1;
  }).length;
  return {
    vertical: document.documentElement.classList.contains('vertical'),
    lines: lines.length,
    outside,
    cue: !!more && !more.hidden && more.getBoundingClientRect().width > 0 &&
        getComputedStyle(more).visibility === 'visible',
    scrolls: lyric.scrollWidth - lyric.clientWidth,
    // What scrolls beyond the columns and the lyric's own padding.
    empty: lyric.scrollWidth - (last - first) - parseFloat(style.paddingLeft) -
        parseFloat(style.paddingRight) - parseFloat(style.borderLeftWidth) -
        parseFloat(style.borderRightWidth),
    pageScrolls: document.documentElement.scrollWidth - document.documentElement.clientWidth,
  };
}

// The last column scrolled into view and focused, as a tap or Tab does.
async function lastColumnTip(page) {
  return page.evaluate(async () => {
    const lyric = document.getElementById('lyric');
    const lines = lyric.querySelectorAll('.line');
    const lastLine = lines[lines.length - 1];
    lyric.scrollLeft = -lyric.scrollWidth;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const width = lyric.scrollWidth;
    const box = lyric.getBoundingClientRect();
    const r = lastLine.getBoundingClientRect();
    const lastVisible = r.left >= box.left - 1 && r.right <= box.right + 1;
    const more = document.getElementById('more');
    const cueAtEnd = !!more && !more.hidden;
    lastLine.focus();
    const tip = lastLine.querySelector('.source').getBoundingClientRect();
    return {
      lastVisible,
      cueAtEnd,
      tipInside: tip.left >= 0 && tip.right <= window.innerWidth && tip.width > 20,
      widened: lyric.scrollWidth - width,
    };
  });
}

async function verticalView(browser, name, viewport) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  let scrolling = 0, cued = 0;
  for (let seed = 0; seed < seeds; ++seed) {
    const at = `${name} /?r=${seed}#tate`;
    await page.goto(`${base}/?r=${seed}#tate`, {waitUntil: 'load'});
    await page.evaluate(() => document.fonts.ready);
    const m = await page.evaluate(measure);
    if (!m.vertical) fail(`${at}: not in the vertical view`);
    if (m.pageScrolls > 0) fail(`${at}: the page scrolls sideways by ${m.pageScrolls}px`);
    if (m.empty > 2) fail(`${at}: ${m.empty}px scroll past the last column`);
    if (m.outside > 0 && !m.cue) fail(`${at}: ${m.outside} of ${m.lines} lines out of sight, no sign`);
    if (m.scrolls > 2 && !m.cue) fail(`${at}: scrolls ${m.scrolls}px with no sign`);
    if (m.cue && m.scrolls <= 2) fail(`${at}: a sign of more, with nothing more`);
    if (m.scrolls > 2) ++scrolling;
    if (m.cue) ++cued;
    const end = await lastColumnTip(page);
    if (!end.lastVisible) fail(`${at}: the last column is not in sight at the end`);
    if (end.cueAtEnd) fail(`${at}: the sign of more stays at the end`);
    if (!end.tipInside) fail(`${at}: the last column's source is cut off`);
    if (end.widened > 0) fail(`${at}: the source widens what scrolls by ${end.widened}px`);
  }
  console.log(`${name} ${viewport.width}x${viewport.height}: ${seeds} seeds, ` +
              `${scrolling} scroll sideways, ${cued} show the sign of more`);
  await page.close();
}

const {browser, close} = await launch();
try {
  await permalinkAndHistory(browser);
  await sourcesByTouchAndScreenReader(browser);
  for (const [name, viewport] of Object.entries(kViewports)) {
    await verticalView(browser, name, viewport);
  }
} finally {
  await close();
}
console.log(failures.length === 0 ? 'ok' : `${failures.length} failures`);
process.exit(failures.length === 0 ? 0 : 1);
