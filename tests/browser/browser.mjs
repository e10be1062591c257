// Starts Debian's chromium for the page checks, through puppeteer-core, on a
// closed network: a fresh profile, no background fetches, and the sandbox
// left on unless we run as root (where chromium refuses it).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export function chromiumArgs(profile) {
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-dev-shm-usage', '--no-proxy-server', `--user-data-dir=${profile}`,
  ];
  if (process.geteuid && process.geteuid() === 0) args.push('--no-sandbox');
  return args;
}

export function freshProfile() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-chromium-'));
}

// A browser and a function that closes it and removes its profile.
export async function launch() {
  const profile = freshProfile();
  const browser = await puppeteer.launch({
    executablePath: process.env.KELO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    ignoreDefaultArgs: true,
    args: [...chromiumArgs(profile), 'about:blank'],
  });
  const close = async () => {
    await browser.close();
    fs.rmSync(profile, {recursive: true, force: true});
  };
  return {browser, close};
}

// The viewports the page is checked at: a desktop window and a phone.
export const kViewports = {
  desktop: {width: 1280, height: 800, deviceScaleFactor: 1},
  phone: {width: 390, height: 844, deviceScaleFactor: 1, isMobile: true, hasTouch: true},
};
