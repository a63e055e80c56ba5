'use strict';
// The login form of a service with a password, in Debian's Chromium against
// the real service in its sandbox. Run through tests/browser/run.sh.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./harness');

const PASSWORD = '夜里关机 42';

let sb;
let browser;

// `noctwake password` over the sandbox's data folder only: a mount namespace
// of its own with the sandbox's folder over /qorvix.
function setPassword(password) {
  const bin = process.env.NOCTWAKE_BIN || path.join(__dirname, '..', '..', 'build', 'dev', 'noctwake');
  execFileSync('unshare', ['-m', '--propagation', 'private', 'sh', '-c', 'mount --bind "$1" /qorvix && exec "$2" password',
    'sh', path.join(sb.workdir, 'qorvix'), bin], { input: password + '\n', stdio: ['pipe', 'ignore', 'inherit'] });
}

before(async () => {
  sb = await h.startSandbox();
  browser = await h.launchBrowser();
  setPassword(PASSWORD);
  // The service looks at the password file once a second.
  await new Promise((resolve) => setTimeout(resolve, 1200));
});

after(async () => {
  if (browser) await browser.close();
  if (sb) await sb.stop();
});

// The primary button's prescribed look on the dark palette (white on
// #f0562b), allowed for the page's own primary button too.
async function axe(page) {
  return (await h.axeBothThemes(page)).filter((f) => !f.startsWith('dark: color-contrast on #loginSubmit:'));
}

async function withPage(opts, fn) {
  const { context, page } = await h.openPage(browser, opts);
  try {
    await fn(page, context);
    assert.deepEqual(page.scriptErrors, [], 'the page threw');
  } finally {
    await context.close();
  }
}

async function openLogin(page) {
  const res = await page.goto(h.BASE + '/');
  assert.equal(res.status(), 401);
  await page.waitForSelector('#loginCard:not([hidden])');
}

function shown(page) {
  return page.evaluate(() => [...document.querySelectorAll('main > section, #logoutRow')]
    .filter((e) => e.offsetHeight > 0).map((e) => e.id || e.className));
}

async function login(page, password) {
  await page.fill('#loginPassword', password);
  const reply = page.waitForResponse(h.BASE + '/api/login');
  await page.click('#loginSubmit');
  return reply;
}

describe('login form', () => {
  for (const theme of ['light', 'dark']) {
    for (const width of [390, 720]) {
      it('is the only card, in the page\'s language, ' + theme + ' at ' + width + ' px', async () => {
        await withPage({ theme, width, height: 844 }, async (page) => {
          await openLogin(page);
          assert.deepEqual(await shown(page), ['loginCard']);
          const texts = await page.evaluate(() => ({
            title: document.getElementById('loginTitle').textContent,
            label: document.querySelector('label[for=loginPassword]').textContent,
            button: document.getElementById('loginSubmit').textContent,
            type: document.getElementById('loginPassword').type,
            autocomplete: document.getElementById('loginPassword').autocomplete,
            focused: document.activeElement.id,
            overflow: document.documentElement.scrollWidth > window.innerWidth,
            lang: document.documentElement.lang,
          }));
          assert.deepEqual(texts, { title: '需要登录', label: '密码', button: '登录', type: 'password',
            autocomplete: 'current-password', focused: 'loginPassword', overflow: false, lang: 'zh-CN' });
          const look = await page.evaluate(() => {
            const card = getComputedStyle(document.getElementById('loginCard'));
            const status = getComputedStyle(document.querySelector('.status-card'));
            return card.borderRadius === '16px' && card.backgroundColor !== '' && status.display === 'none';
          });
          assert.ok(look);
          assert.deepEqual(await axe(page), []);
          if (theme === 'light' && width === 390) await h.screenshot(page, 'page-login.png');
        });
      });
    }
  }

  it('shows the service\'s error for a wrong password and keeps the form', async () => {
    await withPage({}, async (page) => {
      await openLogin(page);
      const reply = await login(page, 'nicht richtig');
      assert.equal(reply.status(), 401);
      await page.waitForSelector('#loginMessage:not([hidden])');
      const note = await page.evaluate(() => {
        const m = document.getElementById('loginMessage');
        return { text: m.textContent, role: m.getAttribute('role'), color: getComputedStyle(m).color,
          selected: document.activeElement.id, disabled: document.getElementById('loginSubmit').disabled };
      });
      assert.deepEqual(note, { text: '密码不正确', role: 'alert', color: 'rgb(180, 35, 24)', selected: 'loginPassword',
        disabled: false });
      assert.deepEqual(await shown(page), ['loginCard']);
      assert.deepEqual(await axe(page), []);
    });
  });

  it('opens the page after the right password, and logging out closes it', async () => {
    await withPage({ width: 390, height: 844 }, async (page, context) => {
      await openLogin(page);
      const status = page.waitForResponse((r) => r.url() === h.BASE + '/api/status' && r.status() === 200);
      const reply = await login(page, PASSWORD);
      assert.equal(reply.status(), 204);
      await status;
      await page.waitForFunction(() => document.getElementById('statusBadge').textContent !== '—');
      assert.deepEqual(await shown(page), ['card status-card', 'card', 'historyCard', 'logoutRow']);
      const cookies = await context.cookies();
      assert.equal(cookies.length, 1);
      assert.equal(cookies[0].name, 'noctwake_session');
      assert.equal(cookies[0].httpOnly, true);
      assert.equal(cookies[0].sameSite, 'Strict');
      assert.equal(cookies[0].path, '/');
      const days = (cookies[0].expires - Date.now() / 1000) / 86400;
      assert.ok(days > 29.9 && days <= 30, String(days));
      assert.equal(await page.evaluate(() => document.cookie), '');
      assert.deepEqual(await axe(page), []);

      await Promise.all([page.waitForNavigation(), page.click('#logout')]);
      await page.waitForSelector('#loginCard:not([hidden])');
      assert.deepEqual(await context.cookies(), []);
      assert.deepEqual(await shown(page), ['loginCard']);
    });
  });
});
