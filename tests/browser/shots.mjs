// Screenshots of the page for a person to look at:
//   node tests/browser/shots.mjs BASE_URL OUT_DIR [PATH]
import {launch, kViewports} from './browser.mjs';

const [base, out, pagePath = '/?r=42'] = process.argv.slice(2);
const {browser, close} = await launch();
try {
  for (const [name, viewport] of Object.entries(kViewports)) {
    for (const scheme of ['light', 'dark']) {
      for (const fragment of ['', '#tate']) {
        const page = await browser.newPage();
        await page.setViewport(viewport);
        await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: scheme}]);
        await page.goto(base + pagePath + fragment, {waitUntil: 'load'});
        const file = `${out}/${name}-${scheme}${fragment ? '-tate' : ''}.png`;
        await page.screenshot({path: file, fullPage: true});
        await page.close();
        console.log(file);
      }
    }
  }
} finally {
  await close();
}
