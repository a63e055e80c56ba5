'use strict';
// Shared pieces of the browser tests: the service in its sandbox, the
// browser, and the accessibility check. Runs on Node 18 and later.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { spawn } = require('node:child_process');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..');
const BASE = 'http://127.0.0.1:3000';
const DOCS = path.join(REPO, 'docs');

// The service's zone differs from the browser's, so clock texts show which
// zone the page formats in.
const SERVICE_TZ = 'Asia/Shanghai';
const BROWSER_TZ = 'America/New_York';

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function healthz() {
  return new Promise((resolve) => {
    const req = http.get(BASE + '/healthz', (res) => {
      res.resume();
      resolve(res.statusCode === 204);
    });
    req.on('error', () => resolve(false));
    req.setTimeout(1000, () => req.destroy());
  });
}

// The real executable in the sandbox: fake /dev, /sys/class/rtc, /qorvix and
// host tools under one work folder. The service reads them afresh at every
// request, so each scenario rewrites them while one service runs.
async function startSandbox() {
  const bin = process.env.NOCTWAKE_BIN || path.join(REPO, 'build', 'dev', 'noctwake');
  const workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'noctwake-browser-'));
  const log = fs.openSync(path.join(workdir, 'sandbox.log'), 'a');
  const child = spawn('python3', [path.join(REPO, 'tests', 'sandbox.py'), 'serve', '--workdir', workdir,
    '--no-netns', '--tz', SERVICE_TZ, '--rtc', 'rtc0'], {
    env: Object.assign({}, process.env, { NOCTWAKE_BIN: bin }),
    stdio: ['ignore', log, log],
  });
  let exited = null;
  child.on('exit', (code, signal) => { exited = signal || code; });
  // Should the test process end early, the sandbox still stops its service.
  process.on('exit', () => { if (exited === null) child.kill('SIGTERM'); });

  for (let i = 0; i < 100 && !(await healthz()); i++) {
    if (exited !== null) break;
    await delay(100);
  }
  if (exited !== null || !(await healthz())) {
    child.kill('SIGTERM');
    const said = fs.readFileSync(path.join(workdir, 'sandbox.log'), 'utf8');
    fs.rmSync(workdir, { recursive: true, force: true });
    throw new Error('the service did not come up (sandbox exit ' + exited + '):\n' + said);
  }
  return new Sandbox(workdir, child);
}

class Sandbox {
  constructor(workdir, child) {
    this.workdir = workdir;
    this.child = child;
    this.dev = path.join(workdir, 'dev');
    this.sysRTC = path.join(workdir, 'sys-class', 'rtc');
    this.scheduleFile = path.join(workdir, 'qorvix', 'var', 'daily-schedule.json');
    this.tools = path.join(workdir, 'tools');
    this.commandsLog = path.join(workdir, 'commands.log');
  }

  // Puts the fake host into one known state: the RTC entries under /dev,
  // their wakealarm texts, the stored schedule (null: no file) and the host
  // tools' behaviour (every tool succeeds unless told otherwise).
  scenario({ rtcs = ['rtc0'], wakealarm = {}, schedule = null, tools = {} } = {}) {
    for (const name of fs.readdirSync(this.dev)) {
      if (name.startsWith('rtc')) fs.rmSync(path.join(this.dev, name), { recursive: true, force: true });
    }
    for (const name of rtcs) {
      if (name === 'rtc') fs.symlinkSync('rtc0', path.join(this.dev, name));
      else fs.writeFileSync(path.join(this.dev, name), '');
    }
    for (const name of fs.readdirSync(this.sysRTC)) {
      fs.writeFileSync(path.join(this.sysRTC, name, 'wakealarm'), '');
    }
    for (const [name, text] of Object.entries(wakealarm)) {
      fs.mkdirSync(path.join(this.sysRTC, name), { recursive: true });
      fs.writeFileSync(path.join(this.sysRTC, name, 'wakealarm'), text);
    }
    if (schedule) fs.writeFileSync(this.scheduleFile, JSON.stringify(schedule));
    else fs.rmSync(this.scheduleFile, { force: true });
    for (const name of fs.readdirSync(this.tools)) {
      if (/\.(exit|out|sleep|signal|times)$/.test(name)) fs.rmSync(path.join(this.tools, name));
    }
    for (const [tool, how] of Object.entries(tools)) {
      if (how.exit !== undefined) fs.writeFileSync(path.join(this.tools, tool + '.exit'), String(how.exit));
      if (how.out !== undefined) fs.writeFileSync(path.join(this.tools, tool + '.out'), how.out);
      if (how.sleep !== undefined) fs.writeFileSync(path.join(this.tools, tool + '.sleep'), String(how.sleep));
    }
    fs.writeFileSync(this.commandsLog, '');
  }

  // Every fake host tool run since the scenario began: [name, arg1, ...] each.
  commands() {
    return fs.readFileSync(this.commandsLog, 'utf8').split('\n').filter((l) => l).map((l) => l.split('\t'));
  }

  storedSchedule() {
    return fs.existsSync(this.scheduleFile) ? fs.readFileSync(this.scheduleFile, 'utf8') : null;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const gone = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await gone;
    }
    fs.rmSync(this.workdir, { recursive: true, force: true });
  }
}

// Debian's Chromium, never a downloaded one. Playwright gives the browser a
// fresh profile folder of its own and removes it on close. It runs as a
// Chinese user's browser would: a zh_CN locale (fonts) and time inputs drawn
// in the page's language (23:00, not 11:00 PM).
function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync', '--disable-quic', '--enable-blink-features=LangAttributeAwareFormControlUI'],
    env: Object.assign({}, process.env, { LANG: 'zh_CN.UTF-8', LANGUAGE: 'zh_CN:zh' }),
  });
}

// A fresh browser context (its own storage) showing the page. opts: width, height,
// colorScheme, theme (stored under "rtc-theme" before the page's script runs),
// hold (a function called with the page before it loads, to add routes).
async function openPage(browser, opts = {}) {
  const context = await browser.newContext({
    viewport: { width: opts.width || 720, height: opts.height || 900 },
    colorScheme: opts.colorScheme || 'light',
    timezoneId: BROWSER_TZ,
    locale: 'zh-CN',
  });
  if (opts.theme !== undefined) {
    await context.addInitScript((t) => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('rtc-theme', t);
        sessionStorage.setItem('seeded', '1');
      }
    }, opts.theme);
  }
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.scriptErrors = errors;
  if (opts.before) await opts.before(page);
  return { context, page };
}

// Loads the page and waits for the first refresh to finish drawing the card.
async function load(page) {
  const status = page.waitForResponse((r) => r.url() === BASE + '/api/status');
  await page.goto(BASE + '/');
  await status;
  await page.waitForFunction(() =>
    document.getElementById('statusBadge').textContent !== '—' || !document.getElementById('message').hidden);
  if ((await card(page)).badge === '—') throw new Error('the status refresh failed: ' + (await message(page)).text);
}

// Text, type and visibility of the message area.
function message(page) {
  return page.evaluate(() => {
    const m = document.getElementById('message');
    return { text: m.textContent, type: m.getAttribute('data-type'), visible: !m.hidden && m.offsetHeight > 0 };
  });
}

function card(page) {
  return page.evaluate(() => ({
    dot: document.getElementById('statusDot').textContent,
    text: document.getElementById('statusText').textContent,
    badge: document.getElementById('statusBadge').textContent,
    badgeClass: document.getElementById('statusBadge').className,
  }));
}

// Lets running CSS transitions end, so colours are read at rest.
function settle(page) {
  return page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
}

// The two findings that the page's prescribed look and label cause: white on
// the dark palette's primary (#f0562b, 3.45:1) on the primary button, and the
// theme switch whose fixed accessible name differs from its changing label.
const ALLOWED = [
  { rule: 'color-contrast', target: '#submit' },
  { rule: 'label-content-name-mismatch', target: '#themeToggle' },
];

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Serious and critical axe findings, minus the allowed ones, as readable lines.
async function axeFindings(page) {
  await settle(page);
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations));
  const found = [];
  for (const v of violations) {
    if (v.impact !== 'serious' && v.impact !== 'critical') continue;
    for (const node of v.nodes) {
      const target = node.target.join(' ');
      if (ALLOWED.some((a) => a.rule === v.id && a.target === target)) continue;
      found.push(v.id + ' on ' + target + ': ' + node.failureSummary);
    }
  }
  return found;
}

// Runs axe in the light and the dark theme by stepping the theme switch
// through its modes, and leaves the page in the mode it had.
async function axeBothThemes(page) {
  const findings = [];
  for (let i = 0; i < 3; i++) {
    const theme = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    if (theme) for (const f of await axeFindings(page)) findings.push(theme + ': ' + f);
    await page.click('#themeToggle');
  }
  await page.mouse.move(0, 0);
  return findings;
}

// Saves a picture of the whole page into docs/.
async function screenshot(page, name) {
  await page.mouse.move(0, 0);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  // Just the content and the body's bottom padding.
  const height = await page.evaluate(() => Math.ceil(document.querySelector('.wrap').getBoundingClientRect().bottom) + 64);
  await page.setViewportSize({ width: page.viewportSize().width, height });
  await settle(page);
  fs.mkdirSync(DOCS, { recursive: true });
  await page.screenshot({ path: path.join(DOCS, name), animations: 'disabled' });
}

module.exports = {
  BASE, SERVICE_TZ, BROWSER_TZ,
  startSandbox, launchBrowser, openPage, load, message, card, settle, axeFindings, axeBothThemes, screenshot,
};
