'use strict';
// The control page in Debian's Chromium against the real service in its
// sandbox: what the user sees for each state of the fake host, what the page
// sends, and how it looks. Run through tests/browser/run.sh.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');
const path = require('node:path');

const PAGE_FILE = path.join(__dirname, '..', '..', 'cmd', 'noctwake', 'web', 'index.html');

const PHRASE = '确认定时开关机';
const CONFIRM_TEXT = '这会取消主机当前的 shutdown 计划，并清除所有 RTC 闹钟。继续？';
const REQUIRED = 'RTC、开机时间和关机时间均为必填';

// Unix seconds of 2030-01-15 at a clock time in the browser's zone
// (America/New_York, UTC-5 in January); the service runs eight hours east of UTC.
const alarmAt = (utcHour, minute, second = 0) => String(Date.UTC(2030, 0, 15, utcHour, minute, second) / 1000) + '\n';
const enabled = (offTime, wakeTime, rtc = 'rtc0') => ({ rtc, wakeTime, offTime, enabled: true });

let sb;
let browser;

before(async () => {
  sb = await h.startSandbox();
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (sb) await sb.stop();
});

// Opens the page in a fresh context, runs fn, and always closes the context.
async function withPage(opts, fn) {
  const { context, page } = await h.openPage(browser, opts);
  try {
    await fn(page);
    assert.deepEqual(page.scriptErrors, [], 'the page threw');
  } finally {
    await context.close();
  }
}

// Colours as drawn, in the light palette, for the states that change them.
const LIGHT = {
  muted: 'rgb(102, 112, 133)', primary: 'rgb(196, 50, 10)', danger: 'rgb(180, 35, 24)', success: 'rgb(6, 118, 71)',
  cardSoft: 'rgb(248, 250, 252)', primarySoft: 'rgb(255, 240, 236)', border: 'rgb(228, 231, 236)', card: 'rgb(255, 255, 255)',
  transparent: 'rgba(0, 0, 0, 0)',
};
const BADGE_LOOK = {
  plain: { color: LIGHT.muted, background: LIGHT.cardSoft, border: LIGHT.border },
  on: { color: LIGHT.primary, background: LIGHT.primarySoft, border: LIGHT.transparent },
  warn: { color: LIGHT.danger, background: LIGHT.primarySoft, border: LIGHT.transparent },
};
const MESSAGE_LOOK = {
  error: { color: LIGHT.danger, background: LIGHT.primarySoft, border: LIGHT.danger },
  success: { color: LIGHT.success, background: LIGHT.card, border: LIGHT.success },
};

async function look(page, sel) {
  await h.settle(page);
  return page.evaluate((s) => {
    const st = getComputedStyle(document.querySelector(s));
    return { color: st.color, background: st.backgroundColor, border: st.borderTopColor };
  }, sel);
}

function inputs(page) {
  return page.evaluate(() => [document.getElementById('offTime').value, document.getElementById('wakeTime').value]);
}

function selector(page) {
  return page.evaluate(() => {
    const s = document.getElementById('rtc');
    return { value: s.value, options: [...s.options].map((o) => [o.value, o.text]), hidden: s.hidden };
  });
}

// Clicks a button and returns the request it sends to path and the reply.
async function clickAndCapture(page, button, path) {
  const url = h.BASE + path;
  const [request, response] = await Promise.all([
    page.waitForRequest(url),
    page.waitForResponse(url),
    page.click(button),
  ]);
  return { request, response };
}

// The status reports as the service sends them, with the host's pending
// power-off added as the host would report it (null: none), and the alarm's
// reach when given.
function withOffAt(page, offAt, alarmReach) {
  return page.route(h.BASE + '/api/status', async (route) => {
    const response = await route.fetch();
    const report = await response.json();
    if (report.live) {
      if (offAt) report.live.offAt = offAt;
      else delete report.live.offAt;
      if (alarmReach) report.live.alarmReach = alarmReach;
      else delete report.live.alarmReach;
    }
    await route.fulfill({ response, json: report });
  });
}

// The next cycle's line and whether the warning of no pending power-off shows.
function nextCycle(page) {
  return page.evaluate(() => {
    const next = document.getElementById('nextText'), warn = document.getElementById('offWarning');
    const reach = document.getElementById('reachNote');
    return { next: next.hidden ? null : next.textContent, warning: !warn.hidden && warn.offsetHeight > 0,
      ...(reach.hidden ? {} : { reach: reach.textContent }) };
  });
}

// Waits until the message area shows a text.
async function shownMessage(page) {
  await page.waitForSelector('#message:not([hidden])');
  return h.message(page);
}

describe('loading', () => {
  it('shows the fixed texts and the loading state before the first status reply', async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const requested = [];
    await withPage({
      before: async (page) => {
        page.on('request', (r) => requested.push(r.method() + ' ' + r.url()));
        await page.route(h.BASE + '/api/status', async (route) => { await held; await route.continue(); });
      },
    }, async (page) => {
      await page.goto(h.BASE + '/');
      await page.waitForFunction(() => document.getElementById('themeToggle').textContent !== '');
      const doc = await page.evaluate(() => {
        const t = (sel) => document.querySelector(sel).textContent;
        return {
          lang: document.documentElement.lang,
          charset: document.characterSet,
          viewport: document.querySelector('meta[name=viewport]').content,
          title: document.title,
          heading: t('.brand h1'),
          subtitle: t('.subtitle'),
          toggleTitle: document.getElementById('themeToggle').title,
          toggleLabel: document.getElementById('themeToggle').getAttribute('aria-label'),
          statusTitle: t('.status-title'),
          labels: [...document.querySelectorAll('.grid2 .field label')].map((l) => [l.textContent, l.htmlFor]),
          inputs: [...document.querySelectorAll('.grid2 input')].map((i) => [i.id, i.type, i.required, i.value]),
          hint: t('.hint'),
          note: [t('.note .ico'), document.querySelector('.note').textContent],
          buttons: [...document.querySelectorAll('.actions button')].map((b) => [b.id, b.className, b.textContent]),
          message: [document.getElementById('message').hidden, document.getElementById('message').textContent],
          footer: t('.foot'),
          forms: document.forms.length,
          rtcAfterWrap: document.querySelector('.wrap + select#rtc') !== null,
          order: [...document.querySelectorAll('#themeToggle, .status-card, #statusDot, #statusText, #statusBadge, #offTime, #wakeTime, .hint, .note, #submit, #cancel, #message, .foot, #rtc')].map((e) => e.id || e.className),
        };
      });
      assert.deepEqual(await h.card(page), { dot: '🕒', text: '正在读取…', badge: '—', badgeClass: 'status-badge' });
      assert.deepEqual(await selector(page), { value: '', options: [], hidden: true });
      assert.deepEqual(doc, {
        lang: 'zh-CN',
        charset: 'UTF-8',
        viewport: 'width=device-width, initial-scale=1',
        title: 'Noctwake',
        heading: 'Noctwake',
        subtitle: '每日自动关机，并通过 RTC 硬件闹钟开机',
        toggleTitle: '切换亮暗模式',
        toggleLabel: '切换亮暗模式',
        statusTitle: '当前状态',
        labels: [['每天关机时间', 'offTime'], ['每天开机时间', 'wakeTime']],
        inputs: [['offTime', 'time', true, ''], ['wakeTime', 'time', true, '']],
        hint: '使用Vellbox本地时间；提交后会立即安排下一次关机和开机。',
        note: ['💡', '💡定时开关机是单次任务，需要设置应用开机启动，才能保持下次的任务正常执行。'],
        buttons: [['submit', 'primary', '启用每日定时开关机'], ['cancel', 'secondary', '取消每日计划和所有 RTC 闹钟']],
        message: [true, ''],
        footer: 'Noctwake · 服务运行于本机',
        forms: 0,
        rtcAfterWrap: true,
        order: ['themeToggle', 'card status-card', 'statusDot', 'statusText', 'statusBadge', 'offTime', 'wakeTime',
          'hint', 'note', 'submit', 'cancel', 'message', 'foot', 'rtc'],
      });
      release();
      await page.waitForFunction(() => document.getElementById('statusBadge').textContent !== '—');
      // Self-contained: the page itself, one status request and one for the history, nothing else,
      // nothing from elsewhere.
      await page.waitForFunction(() => document.querySelectorAll('#historyList li').length > 0);
      assert.deepEqual([...requested].sort(),
        ['GET ' + h.BASE + '/', 'GET ' + h.BASE + '/api/history', 'GET ' + h.BASE + '/api/status']);
    });
  });
  it('arrives compressed with gzip and works as sent', async () => {
    await withPage({}, async (page) => {
      const reply = page.waitForResponse((r) => r.url() === h.BASE + '/');
      await h.load(page);
      const r = await reply;
      const headers = await r.allHeaders();
      assert.match((await r.request().allHeaders())['accept-encoding'], /\bgzip\b/);
      assert.equal(headers['content-encoding'], 'gzip');
      assert.equal(headers.vary, 'Accept-Encoding');
      assert.ok(Number(headers['content-length']) * 2 < fs.statSync(PAGE_FILE).size, headers['content-length']);
      assert.ok((await r.body()).equals(fs.readFileSync(PAGE_FILE)), 'the page inflated is not the page');
      assert.notEqual((await h.card(page)).badge, '—');
    });
  });
});

describe('status card from the service', () => {
  const cases = [
    {
      name: 'no RTC device',
      host: { rtcs: [] },
      card: { dot: '⚠️', text: '未发现可用的 RTC 设备', badge: '异常', badgeClass: 'status-badge warn' },
      badgeLook: 'warn',
      inputs: ['', ''],
      rtc: { value: '', options: [], hidden: true },
    },
    {
      name: 'enabled with the alarm set: next wake in the browser\'s zone',
      host: { schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } },
      card: { dot: '✅', text: '每天 23:00 关机，07:30 开机（rtc0） · 下次开机 07:30', badge: '已启用', badgeClass: 'status-badge on' },
      badgeLook: 'on',
      inputs: ['23:00', '07:30'],
      // The host's pending power-off, the evening before, seen that evening.
      pending: { offAt: '2030-01-15T12:00:00+08:00', now: '2030-01-14T20:00:00-05:00', next: '今晚 23:00 关机 · 明早 07:30 开机' },
      screenshots: { light: 'page-light.png', dark: 'page-dark.png' },
    },
    {
      name: 'enabled with the alarm set just after midnight: a 24-hour clock from 00',
      host: { schedule: enabled('22:00', '00:05'), wakealarm: { rtc0: alarmAt(5, 5) } },
      card: { dot: '✅', text: '每天 22:00 关机，00:05 开机（rtc0） · 下次开机 00:05', badge: '已启用', badgeClass: 'status-badge on' },
      inputs: ['22:00', '00:05'],
    },
    {
      // The page reads no schedule's rtc: the card names the chosen RTC (rtc0
      // here), the one the hidden selector holds and the next submission from
      // this page arms, so that what the card says and what a submission does
      // agree. The stored plan's own RTC (rtc1) still decides the alarm state
      // shown, which the service reads from it.
      name: 'enabled for another RTC: the plan names the chosen RTC, the one a submission arms',
      host: { rtcs: ['rtc0', 'rtc1'], schedule: enabled('23:30', '06:00', 'rtc1'), wakealarm: { rtc1: alarmAt(11, 0) } },
      card: { dot: '✅', text: '每天 23:30 关机，06:00 开机（rtc0） · 下次开机 06:00', badge: '已启用', badgeClass: 'status-badge on' },
      inputs: ['23:30', '06:00'],
      rtc: { value: 'rtc0', options: [['rtc0', 'rtc0'], ['rtc1', 'rtc1']], hidden: true },
    },
    {
      name: 'enabled with the alarm not set yet: pending',
      host: { schedule: enabled('22:15', '06:45'), wakealarm: { rtc0: '\n' } },
      card: { dot: '⏳', text: '每天 22:15 关机，06:45 开机（rtc0）（闹钟待生效）', badge: '待生效', badgeClass: 'status-badge warn' },
      badgeLook: 'warn',
      inputs: ['22:15', '06:45'],
    },
    {
      name: 'a stored schedule that is not enabled: not set, inputs left empty',
      host: { schedule: { rtc: 'rtc0', wakeTime: '07:00', offTime: '23:00', enabled: false }, wakealarm: { rtc0: alarmAt(12, 0) } },
      card: { dot: '🕒', text: '尚未设置每日计划（使用 rtc0）', badge: '未设置', badgeClass: 'status-badge' },
      badgeLook: 'plain',
      inputs: ['', ''],
      rtc: { value: 'rtc0', options: [['rtc0', 'rtc0']], hidden: true },
      screenshots: { light: 'page-not-set.png' },
    },
  ];

  for (const c of cases) {
    const before = c.pending && (async (page) => {
      await page.clock.setFixedTime(new Date(c.pending.now));
      await withOffAt(page, c.pending.offAt);
    });
    it(c.name, async () => {
      sb.scenario(c.host);
      await withPage({ before }, async (page) => {
        await h.load(page);
        assert.deepEqual(await h.card(page), c.card);
        if (c.pending) assert.deepEqual(await nextCycle(page), { next: c.pending.next, warning: false });
        assert.deepEqual(await inputs(page), c.inputs);
        if (c.rtc) assert.deepEqual(await selector(page), c.rtc);
        if (c.badgeLook) assert.deepEqual(await look(page, '#statusBadge'), BADGE_LOOK[c.badgeLook]);
        assert.deepEqual(await h.message(page), { text: '', type: '', visible: false });
        assert.deepEqual(await h.axeBothThemes(page), []);
        if (c.screenshots && c.screenshots.light) await h.screenshot(page, c.screenshots.light);
      });
      if (c.screenshots && c.screenshots.dark) {
        await withPage({ theme: 'dark', before }, async (page) => {
          await h.load(page);
          await h.screenshot(page, c.screenshots.dark);
        });
      }
    });
  }

  it('a link in the schedule file\'s place: the card says why, not "not set"', async () => {
    sb.scenario({ wakealarm: { rtc0: alarmAt(12, 0) } });
    const target = sb.scheduleFile + '.target';
    fs.writeFileSync(target, JSON.stringify(enabled('23:00', '07:30')));
    fs.symlinkSync(target, sb.scheduleFile);
    try {
      await withPage({}, async (page) => {
        await h.load(page);
        assert.deepEqual(await h.card(page), {
          dot: '⚠️',
          text: '无法读取已保存的计划：open /qorvix/var/daily-schedule.json: too many levels of symbolic links',
          badge: '异常', badgeClass: 'status-badge warn',
        });
        assert.deepEqual(await inputs(page), ['', '']);
        assert.deepEqual(await h.axeBothThemes(page), []);
      });
    } finally {
      fs.rmSync(sb.scheduleFile, { force: true });
      fs.rmSync(target, { force: true });
    }
  });

  it('enabled with the alarm set but no alarm time: the plan text alone', async () => {
    sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } });
    // The service always sends the time with a set alarm; drop it from the real reply.
    const before = (page) => page.route(h.BASE + '/api/status', async (route) => {
      const response = await route.fetch();
      const report = await response.json();
      assert.equal(report.live.alarmSet, true);
      delete report.live.alarmAt;
      await route.fulfill({ response, json: report });
    });
    await withPage({ before }, async (page) => {
      await h.load(page);
      assert.deepEqual(await h.card(page),
        { dot: '✅', text: '每天 23:00 关机，07:30 开机（rtc0）', badge: '已启用', badgeClass: 'status-badge on' });
    });
  });
});

describe('the 14-day timeline', () => {
  // A stored history, relative to now, written where the service keeps it so
  // the service judges the nights: a failed arming, a cancelled night, one
  // skipped while in use, one on time, one late, one whose alarm did not
  // wake the host, and tonight's plan.
  // The planned night lies minutes ahead, on today's row: too near midnight,
  // wait for the new day.
  async function today() {
    const midnight = new Date(); midnight.setHours(24, 0, 0, 0);
    const left = midnight.getTime() - Date.now();
    if (left < 5 * 60000) await new Promise((done) => setTimeout(done, left + 1000));
    return Date.now();
  }
  function writeHistory(now) {
    const iso = (t) => new Date(t).toISOString().replace(/\.\d{3}Z$/, 'Z');
    const H = 3600000, D = 24 * H, M = 60000;
    const day = new Date(now); day.setHours(0, 0, 0, 0);
    const d = (n) => day.getTime() - n * D;
    const lines = [];
    const ev = (at, event, more = {}) => lines.push({ at: iso(at), event, ...more });
    const arm = (at, off, wake, source = 'page') => ev(at, 'arm', { offAt: iso(off), wakeAt: iso(wake), source });
    const boot = (b) => ev(b + M, 'start', { btime: iso(b), byAlarm: false });
    // Failed: armed, then the re-arm before the power-off failed; the keeper armed the next night.
    arm(d(9) + 9 * H, d(9) + 23 * H, d(8) + 7 * H);
    ev(d(9) + 22 * H, 'failure', { message: 'rtcwake 失败：Device or resource busy' });
    arm(d(9) + 23 * H + 10 * M, d(8) + 23 * H, d(7) + 7 * H, 'keeper');
    ev(d(8) + 20 * H, 'cancel');                                   // cancelled
    arm(d(7) + 9 * H, d(7) + 23 * H, d(6) + 7 * H);
    ev(d(7) + 22 * H + 58 * M, 'postpone', { until: iso(d(7) + 23 * H + 15 * M), reason: 'SSH 会话' });
    ev(d(7) + 23 * H + 13 * M, 'skip', { reason: 'SSH 会话' });    // skipped
    arm(d(7) + 23 * H + 20 * M, d(6) + 23 * H, d(5) + 7 * H, 'keeper');
    ev(d(6) + 23 * H + 5000, 'stop', { shuttingDown: true });
    boot(d(5) + 7 * H + 20000);                                     // on time
    arm(d(5) + 7 * H + 2 * M, d(5) + 23 * H, d(4) + 7 * H, 'start');
    ev(d(5) + 23 * H + 5000, 'stop', { shuttingDown: true });
    boot(d(4) + 7 * H + 6 * M);                                     // late
    arm(d(4) + 7 * H + 8 * M, d(4) + 23 * H, d(3) + 7 * H, 'start');
    ev(d(4) + 23 * H + 5000, 'stop', { shuttingDown: true });
    boot(d(3) + 9 * H + 12 * M);                                    // missed
    // Planned: both ahead and both still today, so the timeline's last row holds them.
    arm(d(3) + 9 * H + 14 * M, now + M, now + 2 * M, 'start');
    fs.writeFileSync(sb.scheduleFile.replace('daily-schedule.json', 'history.jsonl'),
      lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  }
  after(() => fs.rmSync(sb.scheduleFile.replace('daily-schedule.json', 'history.jsonl'), { force: true }));

  it('a paused night: its mark and line say so without a warning, the pause and the resume listed', async () => {
    sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } });
    const now = await today();
    const iso = (t) => new Date(t).toISOString().replace(/\.\d{3}Z$/, 'Z');
    const H = 3600000, D = 24 * H, M = 60000;
    const day = new Date(now); day.setHours(0, 0, 0, 0);
    const d = (n) => day.getTime() - n * D;
    const lines = [
      { at: iso(d(2) + 9 * H), event: 'arm', offAt: iso(d(2) + 23 * H), wakeAt: iso(d(1) + 7 * H), source: 'page' },
      { at: iso(d(2) + 20 * H), event: 'pause' },
      { at: iso(now - M), event: 'arm', offAt: iso(now + M), wakeAt: iso(now + 2 * M), source: 'page' },
      { at: iso(now - M), event: 'resume' },
    ];
    fs.writeFileSync(sb.scheduleFile.replace('daily-schedule.json', 'history.jsonl'),
      lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
    await withPage({ width: 390 }, async (page) => {
      await h.load(page);
      await page.waitForFunction(() => document.querySelectorAll('#historyList li').length > 1);
      const got = await page.evaluate(() => {
        const square = document.querySelector('#timeline rect.night.notOff');
        const text = (id) => [...document.querySelectorAll('#' + id + ' li')].map((li) => [li.textContent, li.className]);
        const last = document.getElementById('lastNight');
        return { title: square && square.querySelector('title').textContent, off: document.querySelectorAll('#timeline rect.off').length,
          nights: text('nightsList'), events: text('historyList'), last: [last.textContent, last.className] };
      });
      const line = /^计划已暂停，\S+ \d\d:\d\d 没有关机$/;
      assert.match(got.title, line);
      assert.equal(got.off, 0, 'a paused night draws no power-off');
      assert.equal(got.nights.length, 1);
      assert.match(got.nights[0][0], line);
      assert.equal(got.nights[0][1], '');
      assert.match(got.last[0], line);
      assert.doesNotMatch(got.last[1], /\bbad\b/);
      assert.ok(got.events.some(([t, c]) => t.endsWith(' 已暂停每日计划') && c === ''), JSON.stringify(got.events));
      assert.ok(got.events.some(([t, c]) => t.endsWith(' 已恢复每日计划') && c === ''), JSON.stringify(got.events));
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
    });
  });

  for (const width of [390, 1280]) {
    for (const scheme of ['light', 'dark']) {
      it(width + 'px, ' + scheme + ': each outcome its own mark, a legend, readable labels, the events listed', async () => {
        sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } });
        writeHistory(await today());
        await withPage({ width, colorScheme: scheme }, async (page) => {
          await h.load(page);
          await page.waitForFunction(() => document.querySelectorAll('#historyList li').length > 1);
          const drawn = await page.evaluate(() => {
            const svg = document.getElementById('timeline');
            const count = (sel) => svg.querySelectorAll(sel).length;
            const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
            const fill = (sel) => { const n = svg.querySelector(sel); return n && getComputedStyle(n).fill + '/' + getComputedStyle(n).stroke; };
            const seen = (el) => el.offsetHeight > 0 && getComputedStyle(el).visibility !== 'hidden';
            const px = (el) => parseFloat(getComputedStyle(el).fontSize);
            const list = document.getElementById('historyList');
            return {
              rows: [...svg.querySelectorAll('text')].filter((t) => !t.textContent.includes(':')).length,
              labelPx: Math.min(...[...svg.querySelectorAll('text')].map((t) => px(t) * scale)),
              legendPx: Math.min(...[...document.querySelectorAll('#timelineLegend li')].map(px)),
              listPx: Math.min(...[...list.querySelectorAll('li')].map(px)),
              marks: {
                onTime: count('circle.night.onTime'), late: count('path.night.late'), missed: count('path.night.missed'),
                notOff: count('rect.night.notOff'), planned: count('circle.night.planned'), fail: count('path.night.fail'),
                off: count('rect.off'), plannedOff: count('rect.planned'),
              },
              untitled: [...svg.querySelectorAll('.night, rect.off, rect.planned')].filter((n) => !n.querySelector('title')).length,
              missedTitle: svg.querySelector('path.night.missed title').textContent,
              looks: new Set(['circle.night.onTime', 'path.night.late', 'path.night.missed', 'rect.night.notOff'].map(fill)).size,
              legend: [...document.querySelectorAll('#timelineLegend li')].map((li) => [li.textContent, !!li.querySelector('svg')]),
              legendSeen: seen(document.getElementById('timelineLegend')),
              listSeen: seen(list),
              items: [...list.querySelectorAll('li')].map((li) => [li.textContent, li.className]),
              last: (() => { const l = document.getElementById('lastNight'); return [seen(l) ? l.textContent : null, l.className]; })(),
              scroll: document.documentElement.scrollWidth,
            };
          });
          assert.equal(drawn.rows, 14);
          assert.deepEqual(drawn.marks, { onTime: 1, late: 1, missed: 1, notOff: 3, planned: 1, fail: 1, off: 3, plannedOff: 1 },
            'the cancelled and the skipped nights draw no power-off');
          assert.equal(drawn.untitled, 0);
          assert.match(drawn.missedTitle, /的闹钟没有唤醒主机（\d\d:\d\d 手动开机）$/);
          assert.equal(drawn.looks, 4, 'the outcomes look apart');
          assert.ok(drawn.labelPx >= 11, 'labels drawn at ' + drawn.labelPx + ' px');
          assert.ok(drawn.legendPx >= 11 && drawn.listPx >= 11, JSON.stringify([drawn.legendPx, drawn.listPx]));
          assert.ok(drawn.legendSeen && drawn.listSeen);
          assert.deepEqual(drawn.legend.map(([t]) => t), ['开机时段', '关机', '按时开机', '开机晚了', '闹钟没有唤醒', '手动开机',
            '途中开机后再关机', '没有关机', '没有开机记录', '计划中', '失败']);
          assert.ok(drawn.legend.every(([, icon]) => icon));
          const failure = drawn.items.find(([t]) => t.endsWith('失败：rtcwake 失败：Device or resource busy'));
          assert.ok(failure, JSON.stringify(drawn.items));
          assert.equal(failure[1], 'bad');
          assert.ok(drawn.items.some(([t, c]) => t.endsWith('正在使用：取消当晚关机（SSH 会话）') && c === 'bad'));
          assert.match(drawn.last[0], /^⚠️ \S+ \d\d:\d\d 的闹钟没有唤醒主机（\d\d:\d\d 手动开机）$/);
          assert.match(drawn.last[1], /\bbad\b/);
          assert.equal(drawn.scroll, width);
          assert.deepEqual(await h.axeBothThemes(page), []);
        });
      });
    }
  }

  it('refreshes the card and the history after a submission, every minute while seen, and on coming back', async () => {
    sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } });
    writeHistory(await today());
    await withPage({ before: (page) => page.clock.install() }, async (page) => {
      const asked = { status: 0, history: 0 };
      page.on('request', (r) => {
        if (r.url() === h.BASE + '/api/status') asked.status++;
        if (r.url() === h.BASE + '/api/history') asked.history++;
      });
      await h.load(page);
      await page.waitForFunction(() => document.querySelectorAll('#historyList li').length > 1);
      const start = { ...asked };
      await page.clock.runFor(60000);
      await delayUntil(() => asked.history > start.history && asked.status > start.status, 'the minute refresh');
      const minute = { ...asked };
      await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await delayUntil(() => asked.history > minute.history && asked.status > minute.status, 'the refresh on coming back');
      const back = { ...asked };
      page.on('dialog', (d) => d.accept());
      await page.click('#cancel');
      await delayUntil(() => asked.history > back.history && asked.status > back.status, 'the refresh after the cancellation');
    });
  });
});

async function delayUntil(predicate, what) {
  for (let i = 0; i < 100; i++) {
    if (predicate()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('no ' + what);
}

describe('the options for postponing while in use', () => {
  it('are sent and stored when filled, and fill the form again from the stored schedule', async () => {
    sb.scenario({ rtcs: ['rtc0'] });
    await withPage({}, async (page) => {
      await h.load(page);
      assert.equal(await page.evaluate(() => document.getElementById('busyOptions').open), false);
      await page.fill('#offTime', '23:00');
      await page.fill('#wakeTime', '07:30');
      await page.click('#busyOptions summary');
      await page.check('#busySessions');
      await page.fill('#busyPorts', '22, 445，2049');
      await page.fill('#busyProcesses', 'rsync borg');
      const { request, response } = await clickAndCapture(page, '#submit', '/api/schedule');
      assert.equal(request.postData(), JSON.stringify({ rtc: 'rtc0', offTime: '23:00', wakeTime: '07:30', confirm: PHRASE,
        whenBusy: { sessions: true, ports: [22, 445, 2049], processes: ['rsync', 'borg'] } }));
      assert.equal(response.status(), 200);
      assert.equal(sb.storedSchedule(), '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,' +
        '"whenBusy":{"sessions":true,"ports":[22,445,2049],"processes":["rsync","borg"]}}');
      assert.deepEqual(await h.axeBothThemes(page), []);
    });
    await withPage({}, async (page) => {
      await h.load(page);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('busyOptions').open,
        document.getElementById('busySessions').checked, document.getElementById('busyPorts').value,
        document.getElementById('busyProcesses').value]), [true, true, '22, 445, 2049', 'rsync, borg']);
      // A bad port is the service's to refuse, with its own message.
      await page.fill('#busyPorts', '22, x');
      const { response } = await clickAndCapture(page, '#submit', '/api/schedule');
      assert.equal(response.status(), 400);
      assert.equal((await shownMessage(page)).text, '“使用中推迟”的端口必须是 1 到 65535 之间互不重复的整数，最多 32 个');
    });
  });
});

describe('a power-off postponed while the host is in use', () => {
  it('names the new time and what was in use, after the plan', async () => {
    sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } });
    const until = new Date(Date.UTC(2026, 11, 15, 15, 30)).toISOString();
    const before = (page) => page.route(h.BASE + '/api/status', async (route) => {
      const response = await route.fetch();
      const report = await response.json();
      report.live.postponed = { until, reason: 'SSH 会话' };
      await route.fulfill({ response, json: report });
    });
    await withPage({ before }, async (page) => {
      await h.load(page);
      const text = (await h.card(page)).text;
      const shown = await page.evaluate((at) => new Date(at).toLocaleTimeString('zh-CN',
        { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }), until);
      assert.ok(text.endsWith(' · 正在使用：关机推迟到 ' + shown + '（SSH 会话）'), text);
      assert.ok(text.startsWith('每天 23:00 关机，07:30 开机（rtc0）'), text);
    });
  });
});

describe('jobs to wake for', () => {
  it('shows the wake for a job and why, and a submission from the page keeps the stored jobs', async () => {
    const jobs = { timers: ['borg-backup.timer'], windows: [] };
    sb.scenario({ schedule: { ...enabled('23:00', '07:30'), jobs }, wakealarm: { rtc0: alarmAt(12, 30) } });
    const at = new Date(Date.UTC(2026, 11, 19, 18, 55)).toISOString();
    const before = (page) => page.route(h.BASE + '/api/status', async (route) => {
      const response = await route.fetch();
      const report = await response.json();
      report.live.jobWake = { at, job: 'borg-backup.timer' };
      await route.fulfill({ response, json: report });
    });
    await withPage({ before }, async (page) => {
      await h.load(page);
      const text = (await h.card(page)).text;
      const [day, shown] = await page.evaluate((t) => {
        const d = new Date(t);
        return [['周日', '周一', '周二', '周三', '周四', '周五', '周六'][d.getDay()],
          d.toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })];
      }, at);
      assert.ok(text.endsWith(' · 为任务开机 ' + day + ' ' + shown + '（borg-backup.timer）'), text);
      const { request, response } = await clickAndCapture(page, '#submit', '/api/schedule');
      assert.deepEqual(JSON.parse(request.postData()).jobs, jobs);
      assert.equal(response.status(), 200);
      assert.ok(sb.storedSchedule().endsWith(',"jobs":{"timers":["borg-backup.timer"],"windows":[]}}'),
        sb.storedSchedule());
    });
  });

  it('390px: the next three cycles show each night\'s wake for a job between the power-off and the wake', async () => {
    const jobs = { windows: [{ time: '03:00', minutes: 90 }] };
    sb.scenario({ schedule: { ...enabled('23:00', '07:30'), jobs }, wakealarm: { rtc0: '\n' } });
    await withPage({ width: 390 }, async (page) => {
      await h.load(page);
      await page.waitForFunction(() => document.querySelectorAll('#cycleList li').length === 3);
      // 02:55 in the service's zone is 13:55 in the browser's, 13 hours behind.
      const texts = await page.locator('#cycleList li').allTextContents();
      for (const t of texts) assert.match(t, /^.+ 10:00 关机 → .+ 13:55 为任务开机（任务时段 03:00（90 分钟）） → .+ 18:30 开机$/);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
      assert.deepEqual(await h.axeBothThemes(page), []);
    });
  });
});

describe('a host zone that does not read', () => {
  it('says so in the note under the plan, before any other note', async () => {
    sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } });
    const zoneError = '无法读取本地时区，时间按 UTC 计：read /etc/localtime: not a regular file';
    const before = (page) => page.route(h.BASE + '/api/status', async (route) => {
      const response = await route.fetch();
      const report = await response.json();
      report.zoneError = zoneError;
      await route.fulfill({ response, json: report });
    });
    await withPage({ before }, async (page) => {
      await h.load(page);
      assert.equal((await nextCycle(page)).reach, zoneError);
      assert.deepEqual(await h.axeBothThemes(page), []);
    });
  });
});

describe('stored times and the next wake', () => {
  it('one-digit hours that the service stored fill the inputs as HH:MM, and a change of the other time submits', async () => {
    sb.scenario({ schedule: enabled('9:00', '7:05'), wakealarm: { rtc0: '\n' } });
    await withPage({}, async (page) => {
      await h.load(page);
      assert.deepEqual(await inputs(page), ['09:00', '07:05']);
      // The plan text keeps the stored texts.
      assert.equal((await h.card(page)).text, '每天 9:00 关机，7:05 开机（rtc0）（闹钟待生效）');
      await page.fill('#offTime', '22:00');
      const { request, response } = await clickAndCapture(page, '#submit', '/api/schedule');
      assert.equal(request.postData(), JSON.stringify({ rtc: 'rtc0', offTime: '22:00', wakeTime: '07:05', confirm: PHRASE }));
      assert.equal(response.status(), 200);
      assert.equal((await shownMessage(page)).type, 'success');
    });
  });

  // 12:30 UTC is 07:30 in the browser's zone; rtcwake may land a second early.
  const rounding = [
    { alarm: alarmAt(12, 29, 59), shown: '07:30' },
    { alarm: alarmAt(12, 29, 30), shown: '07:30' },
    { alarm: alarmAt(12, 30, 29), shown: '07:30' },
    { alarm: alarmAt(12, 30, 30), shown: '07:31' },
    { alarm: alarmAt(4, 59, 59), shown: '00:00' },
  ];
  for (const c of rounding) {
    it('an alarm at ' + c.alarm.trim() + ' shows the next wake as ' + c.shown, async () => {
      sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: c.alarm } });
      await withPage({}, async (page) => {
        await h.load(page);
        assert.equal((await h.card(page)).text, '每天 23:00 关机，07:30 开机（rtc0） · 下次开机 ' + c.shown);
      });
    });
  }
});

describe('chosen RTC', () => {
  const cases = [
    { rtcs: ['rtc0', 'rtc1'], chosen: 'rtc0' },
    { rtcs: ['rtc', 'rtc0', 'rtc1'], chosen: 'rtc0' },
    { rtcs: ['rtc1', 'rtc2'], chosen: 'rtc1' },
    // /dev/rtc, the link every Linux host has, is not a name the service takes.
    { rtcs: ['rtc', 'rtc1'], chosen: 'rtc1' },
    { rtcs: ['rtc', 'rtc10', 'rtc2'], chosen: 'rtc10' },
    { rtcs: ['rtc', 'rtcx', 'rtc3'], chosen: 'rtc3' },
    { rtcs: ['rtc'], chosen: 'rtc', refusal: 'RTC 名称不合法' },
  ];
  for (const c of cases) {
    it(c.rtcs.join(' and ') + ' choose ' + c.chosen, async () => {
      sb.scenario({ rtcs: c.rtcs });
      await withPage({}, async (page) => {
        await h.load(page);
        const listed = [...c.rtcs].sort();
        assert.deepEqual(await selector(page), { value: c.chosen, options: listed.map((n) => [n, n]), hidden: true });
        assert.equal((await h.card(page)).text, '尚未设置每日计划（使用 ' + c.chosen + '）');

        await page.fill('#offTime', '23:00');
        await page.fill('#wakeTime', '07:30');
        const { request, response } = await clickAndCapture(page, '#submit', '/api/schedule');
        assert.equal(JSON.parse(request.postData()).rtc, c.chosen);
        const msg = await shownMessage(page);
        if (c.refusal) {
          assert.equal(response.status(), 400);
          assert.deepEqual(msg, { text: c.refusal, type: 'error', visible: true });
          assert.deepEqual(sb.commands(), [], 'a refused submission reached the host');
        } else {
          assert.equal(response.status(), 200);
          assert.equal(msg.type, 'success');
          assert.ok(sb.commands().some((run) => run[0] === 'rtcwake' && run[1] === '-d' && run[2] === '/dev/' + c.chosen),
            'rtcwake ran for the chosen RTC');
        }
      });
    });
  }
});

describe('submission', () => {
  it('sends the chosen RTC, both times and the phrase, shows both instants as received, then refreshes', async () => {
    sb.scenario({ rtcs: ['rtc0'] });
    await withPage({}, async (page) => {
      await h.load(page);
      await page.fill('#offTime', '23:00');
      await page.fill('#wakeTime', '07:30');
      const refreshed = page.waitForResponse(h.BASE + '/api/status');
      const { request, response } = await clickAndCapture(page, '#submit', '/api/schedule');

      assert.equal(request.method(), 'POST');
      assert.equal(request.headers()['content-type'], 'application/json');
      assert.equal(request.postData(), JSON.stringify({ rtc: 'rtc0', offTime: '23:00', wakeTime: '07:30', confirm: PHRASE }));
      assert.equal(response.status(), 200);
      const reply = await response.json();
      assert.match(reply.offAt, /^\d{4}-\d\d-\d\dT23:00:00\+08:00$/);
      assert.match(reply.wakeAt, /^\d{4}-\d\d-\d\dT07:30:00\+08:00$/);
      assert.deepEqual(await shownMessage(page),
        { text: '已启用：下次 ' + reply.offAt + ' 关机，' + reply.wakeAt + ' 开机。', type: 'success', visible: true });
      assert.deepEqual(await look(page, '#message'), MESSAGE_LOOK.success);

      // The fake rtcwake arms nothing, so the refreshed card shows the plan as pending.
      await refreshed;
      await page.waitForFunction(() => document.getElementById('statusBadge').textContent === '待生效');
      assert.deepEqual(await h.card(page),
        { dot: '⏳', text: '每天 23:00 关机，07:30 开机（rtc0）（闹钟待生效）', badge: '待生效', badgeClass: 'status-badge warn' });
      assert.equal(sb.storedSchedule(), '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}');
      assert.deepEqual(await h.axeBothThemes(page), []);
    });
  });

  const refusals = [
    { name: 'an empty wake time is sent as an empty text', rtcs: ['rtc0'], off: '23:00', wake: '', rtc: 'rtc0' },
    { name: 'an empty off time is sent as an empty text', rtcs: ['rtc0'], off: '', wake: '07:30', rtc: 'rtc0' },
    { name: 'no RTC: an empty rtc is sent', rtcs: [], off: '23:00', wake: '07:30', rtc: '' },
  ];
  for (const c of refusals) {
    it(c.name + ' and the service\'s refusal is shown', async () => {
      sb.scenario({ rtcs: c.rtcs });
      await withPage({}, async (page) => {
        await h.load(page);
        if (c.off) await page.fill('#offTime', c.off);
        if (c.wake) await page.fill('#wakeTime', c.wake);
        const { request, response } = await clickAndCapture(page, '#submit', '/api/schedule');
        assert.equal(request.postData(), JSON.stringify({ rtc: c.rtc, offTime: c.off, wakeTime: c.wake, confirm: PHRASE }));
        assert.equal(response.status(), 400);
        assert.deepEqual(await shownMessage(page), { text: REQUIRED, type: 'error', visible: true });
      });
    });
  }

  it('clears the message area before it sends', async () => {
    sb.scenario({ rtcs: ['rtc0'] });
    await withPage({}, async (page) => {
      await h.load(page);
      await clickAndCapture(page, '#submit', '/api/schedule');
      assert.equal((await shownMessage(page)).text, REQUIRED);

      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let arrived;
      const seen = new Promise((resolve) => { arrived = resolve; });
      await page.route(h.BASE + '/api/schedule', async (route) => { arrived(); await held; await route.continue(); });
      await page.click('#submit');
      await seen;
      assert.deepEqual(await h.message(page), { text: '', type: '', visible: false });
      const reply = page.waitForResponse(h.BASE + '/api/schedule');
      release();
      await reply;
      assert.equal((await shownMessage(page)).text, REQUIRED);
    });
  });
});

describe('one request at a time', () => {
  const buttonStates = (page) => page.evaluate(() => ['themeToggle', 'submit', 'cancel'].map((id) => {
    const b = document.getElementById(id);
    const st = getComputedStyle(b);
    return [id, b.disabled, st.opacity, st.cursor];
  }));
  const idle = [['themeToggle', false, '1', 'pointer'], ['submit', false, '1', 'pointer'], ['cancel', false, '1', 'pointer']];
  const inFlight = [['themeToggle', true, '0.5', 'not-allowed'], ['submit', true, '0.5', 'not-allowed'], ['cancel', true, '0.5', 'not-allowed']];

  it('a double click on the primary button sends one submission and runs the host steps once', async () => {
    sb.scenario({ tools: { rtcwake: { sleep: 1 } } });
    await withPage({}, async (page) => {
      await h.load(page);
      await page.fill('#offTime', '23:00');
      await page.fill('#wakeTime', '07:30');
      const sent = [];
      page.on('request', (r) => { if (r.url() === h.BASE + '/api/schedule') sent.push(r.url()); });
      const reply = page.waitForResponse(h.BASE + '/api/schedule');
      await page.dblclick('#submit');
      await reply;
      assert.equal((await shownMessage(page)).type, 'success');
      await page.evaluate(() => fetch('/api/status').then((r) => r.text()));
      assert.equal(sent.length, 1);
      const runs = sb.commands();
      assert.deepEqual(runs.map((c) => c[0]), ['nsenter', 'rtcwake', 'nsenter']);
      assert.deepEqual([runs[0].at(-1), runs[1].at(-2), runs[2].at(-2)], ['-c', '-t', '-h']);
    });
  });

  // The request is held in the browser until released, so the in-flight state is read for sure.
  const outcomes = [
    { name: 'a submission that succeeds', button: '#submit', path: '/api/schedule', finish: (route) => route.continue(), type: 'success' },
    { name: 'a submission the service refuses', button: '#submit', path: '/api/schedule',
      finish: (route) => route.fulfill({ status: 500, json: { error: 'rtcwake 失败：exit status 1: busy' } }), type: 'error' },
    { name: 'a submission with no reply', button: '#submit', path: '/api/schedule', finish: (route) => route.abort(), type: 'error' },
    { name: 'a cancellation that succeeds', button: '#cancel', path: '/api/cancel', finish: (route) => route.continue(), type: 'success' },
    { name: 'a cancellation with no reply', button: '#cancel', path: '/api/cancel', finish: (route) => route.abort(), type: 'error' },
  ];
  for (const c of outcomes) {
    for (const theme of ['light', 'dark']) {
      it(c.name + ': the three buttons are disabled until it ends (' + theme + ')', async () => {
        sb.scenario({ schedule: enabled('23:00', '07:30') });
        await withPage({ theme }, async (page) => {
          page.on('dialog', (d) => d.accept());
          await h.load(page);
          assert.deepEqual(await buttonStates(page), idle);
          let release;
          const held = new Promise((resolve) => { release = resolve; });
          let arrived;
          const seen = new Promise((resolve) => { arrived = resolve; });
          await page.route(h.BASE + c.path, async (route) => { arrived(); await held; await c.finish(route); });
          await page.click(c.button);
          await seen;
          await h.settle(page);
          assert.deepEqual(await buttonStates(page), inFlight);
          // A click now does nothing: the buttons take no clicks.
          await page.evaluate(() => ['submit', 'cancel'].forEach((id) => document.getElementById(id).click()));
          release();
          assert.equal((await shownMessage(page)).type, c.type);
          await page.waitForFunction(() => !document.getElementById('submit').disabled);
          await h.settle(page);
          assert.deepEqual(await buttonStates(page), idle);
        });
      });
    }
  }
});

describe('small screens and line breaks', () => {
  it('after an action on a 390x844 screen the message is brought into view', async () => {
    sb.scenario();
    await withPage({ width: 390, height: 844 }, async (page) => {
      await h.load(page);
      for (const [off, wake, type] of [['', '07:30', 'error'], ['23:00', '07:30', 'success']]) {
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.fill('#offTime', off);
        await page.fill('#wakeTime', wake);
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.evaluate(() => document.getElementById('submit').click());
        assert.equal((await shownMessage(page)).type, type);
        // A success refreshes the card, which grows by a line and pushes the message down.
        if (type === 'success') await page.waitForFunction(() => document.getElementById('statusBadge').textContent === '待生效');
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
        const place = await page.evaluate(() => {
          const r = document.getElementById('message').getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, height: window.innerHeight, scrolled: window.scrollY };
        });
        assert.ok(place.scrolled > 0, 'the message lay below the fold: ' + JSON.stringify(place));
        // Within a pixel: boxes sit on fractional positions.
        assert.ok(place.top >= 0 && place.bottom <= place.height + 1, 'the message is in view: ' + JSON.stringify(place));
      }
    });
  });

  // Lines a piece of text spans: the distinct tops of its character boxes.
  const linesOf = (page, sel, piece) => page.evaluate(([s, p]) => {
    const el = document.querySelector(s);
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    let text = '';
    const nodes = [];
    for (let n; (n = walker.nextNode());) { nodes.push([n, text.length]); text += n.data; }
    const at = text.indexOf(p);
    if (at < 0) return -1;
    const tops = new Set();
    for (let i = at; i < at + p.length; i++) {
      const [node, start] = nodes.filter(([, st]) => st <= i).pop();
      const range = document.createRange();
      range.setStart(node, i - start);
      range.setEnd(node, i - start + 1);
      for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    }
    return tops.size;
  }, [sel, piece]);

  for (const width of [390, 720]) {
    it(width + 'px wide: clock times stay with their words and short phrases stay whole', async () => {
      sb.scenario({ schedule: enabled('22:15', '06:45'), wakealarm: { rtc0: '\n' } });
      await withPage({ width }, async (page) => {
        await h.load(page);
        for (const piece of ['22:15 关机', '06:45 开机', '（闹钟待生效）']) {
          assert.equal(await linesOf(page, '#statusText', piece), 1, piece);
        }
        sb.scenario({ schedule: enabled('22:15', '06:45'), wakealarm: { rtc0: alarmAt(11, 45) } });
        await h.load(page);
        for (const piece of ['22:15 关机', '06:45 开机', '下次开机 06:45']) {
          assert.equal(await linesOf(page, '#statusText', piece), 1, piece);
        }
        const { response } = await clickAndCapture(page, '#submit', '/api/schedule');
        const reply = await response.json();
        await shownMessage(page);
        for (const piece of [reply.offAt + ' 关机', reply.wakeAt + ' 开机。']) {
          assert.equal(await linesOf(page, '#message', piece), 1, piece);
        }
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
        assert.deepEqual(await h.axeBothThemes(page), []);
      });
    });
  }
});

describe('service errors', () => {
  const cases = [
    { name: 'a submission whose rtcwake fails', tools: { rtcwake: { exit: 1, out: '  rtcwake: /dev/rtc0: device busy \n' } },
      button: '#submit', path: '/api/schedule', error: /^rtcwake 失败：exit status 1: rtcwake: \/dev\/rtc0: device busy$/ },
    { name: 'a cancellation whose nsenter fails', tools: { nsenter: { exit: 2, out: 'shutdown: not permitted' } },
      button: '#cancel', path: '/api/cancel', error: /^取消宿主机关机计划失败：/ },
  ];
  for (const c of cases) {
    it(c.name + ': the service\'s text shown unchanged', async () => {
      sb.scenario({ rtcs: ['rtc0'], tools: c.tools });
      await withPage({}, async (page) => {
        page.on('dialog', (d) => d.accept());
        await h.load(page);
        await page.fill('#offTime', '23:00');
        await page.fill('#wakeTime', '07:30');
        const { response } = await clickAndCapture(page, c.button, c.path);
        assert.equal(response.status(), 500);
        const { error } = await response.json();
        assert.match(error, c.error);
        assert.deepEqual(await shownMessage(page), { text: error, type: 'error', visible: true });
        assert.deepEqual(await look(page, '#message'), MESSAGE_LOOK.error);
        assert.deepEqual(await h.axeBothThemes(page), []);
      });
    });
  }
});

describe('cancellation', () => {
  it('declined: no request, nothing changed on the host, the message stays', async () => {
    sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } });
    await withPage({}, async (page) => {
      await h.load(page);
      await page.fill('#wakeTime', '');
      await clickAndCapture(page, '#submit', '/api/schedule');
      const before = await shownMessage(page);
      assert.equal(before.text, REQUIRED);
      const commands = sb.commands();

      const sent = [];
      page.on('request', (r) => sent.push(r.url()));
      const dialogs = [];
      page.once('dialog', (d) => { dialogs.push([d.type(), d.message()]); d.dismiss(); });
      await page.click('#cancel');
      // A status round trip after the click: anything the click sent would be seen by now.
      await page.evaluate(() => fetch('/api/status').then((r) => r.text()));

      assert.deepEqual(dialogs, [['confirm', CONFIRM_TEXT]]);
      assert.deepEqual(sent, [h.BASE + '/api/status']);
      assert.deepEqual(await h.message(page), before);
      assert.deepEqual(sb.commands(), commands);
      assert.equal(sb.storedSchedule(), JSON.stringify(enabled('23:00', '07:30')));
    });
  });

  it('confirmed: "已取消。", then the refreshed card is not set and the inputs keep their times', async () => {
    sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } });
    await withPage({}, async (page) => {
      await h.load(page);
      assert.equal((await h.card(page)).badgeClass, 'status-badge on');
      const dialogs = [];
      page.once('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
      const refreshed = page.waitForResponse((r) => r.url() === h.BASE + '/api/status');
      const { request, response } = await clickAndCapture(page, '#cancel', '/api/cancel');

      assert.deepEqual(dialogs, [CONFIRM_TEXT]);
      assert.equal(request.method(), 'POST');
      assert.equal(request.postData(), null);
      assert.equal(request.headers()['content-type'], undefined);
      assert.equal(response.status(), 204);
      assert.deepEqual(await shownMessage(page), { text: '已取消。', type: 'success', visible: true });
      await refreshed;
      await page.waitForFunction(() => document.getElementById('statusBadge').textContent === '未设置');
      assert.deepEqual(await h.card(page),
        { dot: '🕒', text: '尚未设置每日计划（使用 rtc0）', badge: '未设置', badgeClass: 'status-badge' });
      assert.deepEqual(await inputs(page), ['23:00', '07:30']);
      assert.equal(sb.storedSchedule(), '{"rtc":"","wakeTime":"","offTime":"","enabled":false}');
      assert.deepEqual(await h.axeBothThemes(page), []);
    });
  });
});

describe('status replies that cannot be shown', () => {
  const cases = [
    { name: 'an error reply', reply: { status: 500, contentType: 'application/json; charset=utf-8', body: '{"error":"无法读取 RTC：open /dev: permission denied"}\n' },
      text: /^无法读取 RTC：open \/dev: permission denied$/ },
    { name: 'a reply that is not JSON', reply: { status: 200, contentType: 'text/plain', body: 'method not allowed\n' },
      text: /^服务返回了无法解析的内容：\S/ },
    { name: 'no reply', reply: null, text: /^无法连接服务：\S/ },
  ];
  for (const c of cases) {
    it(c.name + ' at load: an error message, the card keeps its loading state', async () => {
      sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } });
      const before = (page) => page.route(h.BASE + '/api/status', (route) => (c.reply ? route.fulfill(c.reply) : route.abort()));
      await withPage({ before }, async (page) => {
        await page.goto(h.BASE + '/');
        const msg = await shownMessage(page);
        assert.match(msg.text, c.text);
        assert.equal(msg.type, 'error');
        assert.deepEqual(await h.card(page), { dot: '🕒', text: '正在读取…', badge: '—', badgeClass: 'status-badge' });
        assert.deepEqual(await inputs(page), ['', '']);
        assert.deepEqual(await selector(page), { value: '', options: [], hidden: true });
      });
    });
  }

  it('a failed refresh after a submission shows nothing and keeps the card', async () => {
    sb.scenario({ rtcs: ['rtc0'] });
    await withPage({}, async (page) => {
      await h.load(page);
      const cardBefore = await h.card(page);
      await page.route(h.BASE + '/api/status', (route) => route.fulfill({ status: 500, json: { error: '无法读取 RTC：boom' } }));
      const refreshed = page.waitForResponse(h.BASE + '/api/status');
      await page.fill('#offTime', '23:00');
      await page.fill('#wakeTime', '07:30');
      await clickAndCapture(page, '#submit', '/api/schedule');
      await (await refreshed).finished();
      // The page has the failed reply; give its handlers one turn to (wrongly) show it.
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      const msg = await h.message(page);
      assert.equal(msg.type, 'success');
      assert.match(msg.text, /^已启用：下次 /);
      assert.deepEqual(await h.card(page), cardBefore);
    });
  });
});

describe('theme', () => {
  const toggle = (page) => page.evaluate(() => {
    const t = document.getElementById('themeToggle');
    const svg = t.querySelector('svg');
    return {
      label: t.textContent,
      icon: svg ? [...svg.children].map((e) => e.tagName).join(',') : '',
      mark: document.documentElement.getAttribute('data-theme'),
      stored: localStorage.getItem('rtc-theme'),
    };
  });

  it('cycles auto, light, dark, auto and the choice survives a reload', async () => {
    sb.scenario();
    await withPage({}, async (page) => {
      await h.load(page);
      const auto = { label: '自动', icon: 'rect,path', mark: null };
      const light = { label: '亮色', icon: 'circle,path', mark: 'light' };
      const dark = { label: '暗色', icon: 'path', mark: 'dark' };
      assert.deepEqual(await toggle(page), Object.assign({ stored: null }, auto));
      const steps = [[light, 'light'], [dark, 'dark'], [auto, 'auto'], [light, 'light'], [dark, 'dark']];
      for (const [want, stored] of steps) {
        await page.click('#themeToggle');
        assert.deepEqual(await toggle(page), Object.assign({ stored }, want));
      }
      await h.load(page);
      assert.deepEqual(await toggle(page), Object.assign({ stored: 'dark' }, dark));
    });
  });

  // Colours as drawn: card background, primary button background, text colour.
  const palettes = {
    light: ['rgb(255, 255, 255)', 'rgb(196, 50, 10)', 'rgb(16, 24, 40)'],
    dark: ['rgb(22, 29, 39)', 'rgb(240, 86, 43)', 'rgb(231, 235, 241)'],
  };
  const cases = [
    { scheme: 'dark', theme: undefined, label: '自动', palette: 'dark' },
    { scheme: 'dark', theme: 'light', label: '亮色', palette: 'light' },
    { scheme: 'light', theme: undefined, label: '自动', palette: 'light' },
    { scheme: 'light', theme: 'dark', label: '暗色', palette: 'dark' },
    { scheme: 'dark', theme: 'sepia', label: '自动', palette: 'dark' },
  ];
  for (const c of cases) {
    it('browser prefers ' + c.scheme + ', stored ' + (c.theme || 'nothing') + ': the ' + c.palette + ' palette', async () => {
      sb.scenario();
      await withPage({ colorScheme: c.scheme, theme: c.theme }, async (page) => {
        await h.load(page);
        await h.settle(page);
        assert.equal((await toggle(page)).label, c.label);
        const drawn = await page.evaluate(() => {
          const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
          return [css('.card', 'backgroundColor'), css('#submit', 'backgroundColor'), css('body', 'color')];
        });
        assert.deepEqual(drawn, palettes[c.palette]);
      });
    });
  }

  it('a forced light theme in a browser that prefers dark stays light after a click round', async () => {
    sb.scenario();
    await withPage({ colorScheme: 'dark' }, async (page) => {
      await h.load(page);
      await page.click('#themeToggle');
      await h.settle(page);
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.card')).backgroundColor), palettes.light[0]);
    });
  });
});

describe('layout', () => {
  const box = (page, sel) => page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { left: Math.round(r.left), top: Math.round(r.top), bottom: Math.round(r.bottom), width: Math.round(r.width) };
  }, sel);

  const cases = [
    { width: 400, stacked: true, screenshot: 'page-narrow.png' },
    { width: 480, stacked: true },
    { width: 481, stacked: false },
    { width: 800, stacked: false },
  ];
  for (const c of cases) {
    it(c.width + 'px wide: ' + (c.stacked ? 'fields and header stacked' : 'fields side by side, switch at the right'), async () => {
      sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } });
      // The evening before the wake, with the host's power-off pending.
      const before = async (page) => {
        await page.clock.setFixedTime(new Date('2030-01-14T20:00:00-05:00'));
        await withOffAt(page, '2030-01-15T12:00:00+08:00');
      };
      await withPage({ width: c.width, before }, async (page) => {
        await h.load(page);
        const off = await box(page, '#offTime');
        const wake = await box(page, '#wakeTime');
        const brand = await box(page, '.brand');
        const toggle = await box(page, '#themeToggle');
        const wrap = await box(page, '.wrap');
        if (c.stacked) {
          assert.equal(wake.left, off.left);
          assert.ok(wake.top >= off.bottom, 'wake time field below the off time field');
          assert.ok(toggle.top >= brand.bottom, 'theme switch below the brand');
          assert.equal(toggle.left, brand.left);
        } else {
          assert.equal(wake.top, off.top);
          assert.equal(wake.width, off.width);
          assert.ok(wake.left > off.left + off.width, 'wake time field right of the off time field');
          assert.ok(toggle.top < brand.bottom, 'theme switch beside the brand');
          assert.equal(Math.round(toggle.left + toggle.width), wrap.left + wrap.width);
        }
        assert.ok(wrap.width <= 520);
        // Nothing runs wider than the screen.
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), c.width);
        if (c.screenshot) await h.screenshot(page, c.screenshot);
      });
    });
  }
});

describe('look', () => {
  it('has the sizes and fonts of its design', async () => {
    sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } });
    await withPage({ width: 800 }, async (page) => {
      await h.load(page);
      const want = [
        ['body', { margin: '0px', padding: '48px 20px 64px', fontSize: '15px', lineHeight: '24px', backgroundAttachment: 'fixed' }],
        ['.wrap', { maxWidth: '520px', width: '520px' }],
        ['.logo', { width: '40px', height: '40px', borderRadius: '12px', backgroundColor: LIGHT.primary, color: 'rgb(255, 255, 255)' }],
        ['.logo svg', { width: '22px', height: '22px', strokeWidth: '2px', strokeLinecap: 'round', fill: 'none' }],
        ['h1', { fontSize: '20px', fontWeight: '700', margin: '0px' }],
        ['.subtitle', { fontSize: '13px', color: LIGHT.muted, marginTop: '2px' }],
        ['#themeToggle', { borderRadius: '999px', padding: '7px 12px', fontSize: '13px', color: LIGHT.muted, whiteSpace: 'nowrap', columnGap: '6px' }],
        ['#themeToggle svg', { width: '16px', height: '16px', strokeWidth: '2px', fill: 'none' }],
        ['.status-card', { borderRadius: '16px', padding: '24px', marginBottom: '16px', columnGap: '14px', backgroundColor: LIGHT.card }],
        ['#statusDot', { width: '40px', height: '40px', borderRadius: '50%', fontSize: '18px', backgroundColor: LIGHT.cardSoft }],
        ['.status-text', { fontSize: '15px', fontWeight: '600', marginTop: '1px' }],
        ['#statusBadge', { fontSize: '12px', fontWeight: '600', padding: '4px 10px', whiteSpace: 'nowrap' }],
        ['.grid2', { columnGap: '14px' }],
        ['.field', { marginBottom: '18px' }],
        ['label', { display: 'block', fontSize: '13px', fontWeight: '600', marginBottom: '6px' }],
        ['#offTime', { padding: '12px 14px', fontSize: '15px', borderRadius: '10px', backgroundColor: LIGHT.cardSoft, boxSizing: 'border-box' }],
        ['.hint', { fontSize: '12px', color: LIGHT.muted, marginTop: '6px' }],
        ['.note', { marginTop: '18px', padding: '12px 14px', borderRadius: '10px', fontSize: '13px', columnGap: '10px', backgroundColor: LIGHT.primarySoft }],
        ['.actions', { marginTop: '22px', rowGap: '10px', flexDirection: 'column' }],
        ['#submit', { padding: '12px 16px', fontSize: '15px', fontWeight: '600', borderRadius: '10px', cursor: 'pointer', borderTopWidth: '0px', color: 'rgb(255, 255, 255)' }],
        ['#cancel', { padding: '12px 16px', borderRadius: '10px', cursor: 'pointer', borderTopWidth: '1px', color: 'rgb(52, 64, 84)', backgroundColor: LIGHT.transparent }],
        ['.foot', { marginTop: '24px', fontSize: '12px', textAlign: 'center', color: LIGHT.muted }],
      ];
      const got = await page.evaluate((rows) => rows.map(([sel, props]) => {
        const st = getComputedStyle(document.querySelector(sel));
        return [sel, Object.fromEntries(Object.keys(props).map((k) => [k, st[k]]))];
      }), want);
      assert.deepEqual(got, want);
    });
  });

  // Hover, focus and press, each read once its transition has ended.
  const states = [
    { name: 'hovered theme switch', sel: '#themeToggle', act: 'hover', want: { color: 'rgb(16, 24, 40)', borderTopColor: LIGHT.primary } },
    { name: 'pressed theme switch', sel: '#themeToggle', act: 'press', want: { transform: 'matrix(0.97, 0, 0, 0.97, 0, 0)' } },
    { name: 'focused time input', sel: '#offTime', act: 'focus', want: { outlineStyle: 'none', borderTopColor: LIGHT.primary, boxShadow: 'rgba(196, 50, 10, 0.22) 0px 0px 0px 4px', backgroundColor: LIGHT.card } },
    { name: 'hovered primary button', sel: '#submit', act: 'hover', want: { backgroundColor: 'rgb(169, 42, 7)' } },
    { name: 'pressed primary button', sel: '#submit', act: 'press', want: { transform: 'matrix(1, 0, 0, 1, 0, 1)' } },
    { name: 'hovered secondary button', sel: '#cancel', act: 'hover', want: { color: 'rgb(29, 41, 57)', borderTopColor: 'rgb(52, 64, 84)' } },
  ];
  for (const c of states) {
    it(c.name, async () => {
      sb.scenario({ rtcs: [] });
      await withPage({}, async (page) => {
        // Pressing the buttons must send nothing here.
        await page.route(/\/api\/(schedule|cancel)$/, (route) => route.abort());
        await h.load(page);
        const el = page.locator(c.sel);
        if (c.act === 'focus') await el.focus();
        else await el.hover();
        if (c.act === 'press') await page.mouse.down();
        const got = await page.evaluate(([sel, keys]) => new Promise((resolve) => {
          Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))).then(() => {
            const st = getComputedStyle(document.querySelector(sel));
            resolve(Object.fromEntries(keys.map((k) => [k, st[k]])));
          });
        }), [c.sel, Object.keys(c.want)]);
        if (c.act === 'press') await page.mouse.up();
        assert.deepEqual(got, c.want);
      });
    });
  }
});

describe('weekdays and the next cycle', () => {
  const toggles = (page) => page.evaluate(() => ['offDays', 'wakeDays'].map((id) => {
    const set = document.getElementById(id);
    return {
      legend: set.querySelector('legend').textContent,
      days: [...set.querySelectorAll('.day')].map((b) => [b.textContent, b.getAttribute('aria-label'), b.getAttribute('aria-pressed')]),
      presets: [...set.querySelectorAll('.preset')].map((b) => b.textContent),
    };
  }));
  const pressed = async (page, id) => (await page.evaluate((i) =>
    [...document.querySelectorAll('#' + i + ' .day')].filter((b) => b.getAttribute('aria-pressed') === 'true')
      .map((b) => b.getAttribute('aria-label')), id));
  const dayButton = (page, id, name) => page.locator('#' + id + ' .day[aria-label="' + name + '"]');
  const presetButton = (page, id, name) => page.locator('#' + id + ' .preset', { hasText: name });

  it('has seven toggles and three presets for each set, every day pressed at first', async () => {
    sb.scenario();
    await withPage({}, async (page) => {
      await h.load(page);
      const every = [['一', '周一'], ['二', '周二'], ['三', '周三'], ['四', '周四'], ['五', '周五'], ['六', '周六'], ['日', '周日']]
        .map(([t, n]) => [t, n, 'true']);
      assert.deepEqual(await toggles(page), [
        { legend: '关机日期', days: every, presets: ['每天', '工作日', '周末'] },
        { legend: '开机日期', days: every, presets: ['每天', '工作日', '周末'] },
      ]);
      // A screen reader names each toggle by its day, in its group, with its state.
      const tree = await page.locator('#offDays').ariaSnapshot();
      assert.match(tree, /group "关机日期"/);
      assert.match(tree, /button "周一" \[pressed\]/);
    });
  });

  it('works from the keyboard, sends only sets that leave out a day, and shows them in the plan', async () => {
    sb.scenario();
    await withPage({}, async (page) => {
      await h.load(page);
      await page.fill('#offTime', '23:00');
      await page.fill('#wakeTime', '07:30');
      // Off on Friday and Saturday nights: a preset, then two toggles by keyboard.
      await presetButton(page, 'offDays', '周末').focus();
      await page.keyboard.press('Enter');
      assert.deepEqual(await pressed(page, 'offDays'), ['周六', '周日']);
      await dayButton(page, 'offDays', '周日').focus();
      await page.keyboard.press('Space');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '周五');
      await page.keyboard.press('Space');
      assert.deepEqual(await pressed(page, 'offDays'), ['周五', '周六']);
      await presetButton(page, 'wakeDays', '工作日').click();
      assert.deepEqual(await pressed(page, 'wakeDays'), ['周一', '周二', '周三', '周四', '周五']);

      const { request, response } = await clickAndCapture(page, '#submit', '/api/schedule');
      assert.equal(request.postData(), JSON.stringify({ rtc: 'rtc0', offTime: '23:00', wakeTime: '07:30', confirm: PHRASE,
        offDays: ['fri', 'sat'], wakeDays: ['mon', 'tue', 'wed', 'thu', 'fri'] }));
      assert.equal(response.status(), 200);
      assert.equal(sb.storedSchedule(), '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true,' +
        '"offDays":["fri","sat"],"wakeDays":["mon","tue","wed","thu","fri"]}');
      await page.waitForFunction(() => document.getElementById('statusBadge').textContent === '待生效');
      assert.equal((await h.card(page)).text, '周五、周六 23:00 关机，工作日 07:30 开机（rtc0）（闹钟待生效）');

      // Back to every day: the body is the one without rules.
      await presetButton(page, 'offDays', '每天').click();
      await presetButton(page, 'wakeDays', '每天').click();
      const again = await clickAndCapture(page, '#submit', '/api/schedule');
      assert.equal(again.request.postData(), JSON.stringify({ rtc: 'rtc0', offTime: '23:00', wakeTime: '07:30', confirm: PHRASE }));
      assert.equal(sb.storedSchedule(), '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}');

      // No day at all is every day, as the note under the toggles says and the service takes it.
      assert.equal(await page.locator('#wakeDays .days-none').isVisible(), false);
      for (const name of ['周一', '周二', '周三', '周四', '周五', '周六', '周日']) await dayButton(page, 'wakeDays', name).click();
      assert.equal(await page.locator('#wakeDays .days-none').textContent(), '未选择日期：每天开机');
      assert.equal(await page.locator('#wakeDays .days-none').isVisible(), true);
      const none = await clickAndCapture(page, '#submit', '/api/schedule');
      assert.equal(JSON.parse(none.request.postData()).wakeDays.length, 0);
      assert.equal(none.response.status(), 200);
      assert.equal((await shownMessage(page)).type, 'success');
      assert.equal(sb.storedSchedule(), '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}');
    });
  });

  it('a stored schedule sets the toggles; an unreadable member counts as every day', async () => {
    sb.scenario({ schedule: Object.assign(enabled('22:00', '06:30'), { offDays: ['sun', 'mon', 'tue', 'wed', 'thu'], wakeDays: 'x' }), wakealarm: { rtc0: '\n' } });
    await withPage({}, async (page) => {
      await h.load(page);
      assert.deepEqual(await pressed(page, 'offDays'), ['周一', '周二', '周三', '周四', '周日']);
      assert.deepEqual(await pressed(page, 'wakeDays'), ['周一', '周二', '周三', '周四', '周五', '周六', '周日']);
      assert.equal((await h.card(page)).text, '周一、周二、周三、周四、周日 22:00 关机，每天 06:30 开机（rtc0）（闹钟待生效）');
    });
  });

  // Now is Tuesday 15 January 2030, 15:00 in the browser's zone (UTC-5);
  // the service reports in UTC+8.
  const NOW = '2030-01-15T15:00:00-05:00';
  const at = (text) => String(Date.parse(text) / 1000) + '\n';
  const halves = [
    { offAt: '2030-01-16T12:00:00+08:00', alarm: '2030-01-16T07:30:00-05:00', next: '今晚 23:00 关机 · 明早 07:30 开机' },
    { offAt: '2030-01-16T13:30:00+08:00', alarm: '2030-01-16T14:00:00-05:00', next: '明天凌晨 00:30 关机 · 明天 14:00 开机' },
    { offAt: '2030-01-16T20:00:00+08:00', alarm: '2030-01-17T19:00:00-05:00', next: '明早 07:00 关机 · 后天晚上 19:00 开机' },
    { offAt: '2030-01-18T12:00:00+08:00', alarm: '2030-01-22T07:30:00-05:00', next: '后天晚上 23:00 关机 · 1月22日 07:30 开机' },
    { offAt: '2030-01-19T12:00:00+08:00', alarm: '2030-01-20T07:30:00-05:00', next: '周五 23:00 关机 · 周日 07:30 开机' },
    { offAt: '2030-01-15T20:10:00+08:00', alarm: '2030-01-15T16:00:00-05:00', next: '今早 07:10 关机 · 今天 16:00 开机' },
    // No alarm yet: the off half alone.
    { offAt: '2030-01-16T12:00:00+08:00', alarm: '\n', next: '今晚 23:00 关机' },
  ];
  for (const c of halves) {
    it('shows the next cycle as ' + c.next, async () => {
      sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: c.alarm.startsWith('2') ? at(c.alarm) : c.alarm } });
      const before = async (page) => {
        await page.clock.setFixedTime(new Date(NOW));
        await withOffAt(page, c.offAt);
      };
      await withPage({ before }, async (page) => {
        await h.load(page);
        assert.deepEqual(await nextCycle(page), { next: c.next, warning: false });
      });
    });
  }

  const reaches = [
    { reach: 'passThrough', text: 'RTC 闹钟只能提前设置到最近一次可达的开机时间：在不需开机的日子里主机会短暂开机，并在 2 分钟内再次关机。' },
    { reach: 'deferred', text: '开机时间超出 RTC 闹钟可设置的范围：闹钟将在关机前设置，设置不了则取消这次关机。' },
  ];
  for (const c of reaches) {
    it('says when the RTC cannot hold the wake yet: ' + c.reach, async () => {
      sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: at('2030-01-16T07:30:00-05:00') } });
      const before = async (page) => {
        await page.clock.setFixedTime(new Date(NOW));
        await withOffAt(page, '2030-01-16T12:00:00+08:00', c.reach);
      };
      await withPage({ before }, async (page) => {
        await h.load(page);
        assert.deepEqual(await nextCycle(page), { next: '今晚 23:00 关机 · 明早 07:30 开机', warning: false, reach: c.text });
        assert.deepEqual(await h.axeBothThemes(page), []);
      });
    });
  }

  const warnings = [
    { name: 'enabled with no power-off pending: a warning', host: { schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: alarmAt(12, 30) } },
      want: { next: '今早 07:30 开机', warning: true } },
    { name: 'pending alarm and no power-off: a warning, no next cycle', host: { schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: '\n' } },
      want: { next: null, warning: true } },
    { name: 'no schedule: neither', host: {}, want: { next: null, warning: false } },
    { name: 'no RTC: neither', host: { rtcs: [], schedule: enabled('23:00', '07:30') }, want: { next: null, warning: false } },
  ];
  for (const c of warnings) {
    it(c.name, async () => {
      sb.scenario(c.host);
      await withPage({ before: async (page) => { await page.clock.setFixedTime(new Date(NOW)); await withOffAt(page, null); } }, async (page) => {
        await h.load(page);
        assert.deepEqual(await nextCycle(page), c.want);
        if (c.want.warning) {
          assert.equal(await page.locator('#offWarning').textContent(), '主机上没有待执行的关机计划，到点不会自动关机；重新提交计划即可再次安排。');
          assert.deepEqual(await look(page, '#offWarning'), { color: LIGHT.danger, background: LIGHT.transparent, border: LIGHT.danger });
        }
      });
    });
  }

  for (const width of [390, 720]) {
    it(width + 'px wide, both themes: the toggles fit, their states show in either palette, nothing fails axe', async () => {
      sb.scenario({ schedule: Object.assign(enabled('23:00', '07:30'), { offDays: ['fri', 'sat'] }), wakealarm: { rtc0: alarmAt(12, 30) } });
      await withPage({ width, before: (page) => withOffAt(page, null) }, async (page) => {
        await h.load(page);
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
        const rows = await page.evaluate(() => [...document.querySelectorAll('.day-row')].map((r) => {
          const tops = new Set([...r.children].map((b) => Math.round(b.getBoundingClientRect().top)));
          return { lines: tops.size, width: Math.round(r.getBoundingClientRect().width), min: Math.min(...[...r.children].map((b) => b.getBoundingClientRect().width)) };
        }));
        for (const row of rows) {
          assert.equal(row.lines, 1, 'seven toggles on one line');
          assert.ok(row.min >= 24, 'toggles at least 24px wide: ' + row.min);
        }
        assert.deepEqual(await look(page, '#offDays .day[aria-label="周五"]'), { color: LIGHT.primary, background: LIGHT.primarySoft, border: LIGHT.primary });
        assert.deepEqual(await look(page, '#offDays .day[aria-label="周一"]'), { color: LIGHT.muted, background: LIGHT.cardSoft, border: LIGHT.border });
        assert.deepEqual(await h.axeBothThemes(page), []);
      });
    });
  }
});

describe('the week table', () => {
  const dayButton = (page, id, name) => page.locator('#' + id + ' .day[aria-label="' + name + '"]');
  const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#weekTable tbody tr')].map((tr) => {
    const [off, wake] = tr.querySelectorAll('input');
    return [tr.querySelector('th').textContent, off.value, off.classList.contains('own'), off.disabled,
      wake.value, wake.classList.contains('own'), wake.disabled, tr.querySelector('.wk-note').textContent];
  }));

  it('is closed with no day of its own, shows the rule on seven rows, and sends only a day\'s own times', async () => {
    sb.scenario();
    await withPage({ width: 390 }, async (page) => {
      await h.load(page);
      assert.equal(await page.evaluate(() => document.getElementById('weekOptions').open), false);
      await page.fill('#offTime', '23:00');
      await page.fill('#wakeTime', '07:30');
      await page.click('#weekOptions summary');
      const days = ['周一', '周二', '周三', '周四', '周五', '周六', '周日'];
      assert.deepEqual(await rows(page), days.map((d) => [d, '23:00', false, false, '07:30', false, false, '']));
      // Saturday's own 01:00 is the night from Friday; a value equal to the rule's is none of its own.
      await page.fill('input[aria-label="周六关机时间"]', '01:00');
      await page.fill('input[aria-label="周日开机时间"]', '09:30');
      await page.fill('input[aria-label="周一开机时间"]', '07:30');
      const got = await rows(page);
      assert.deepEqual(got[5], ['周六', '01:00', true, false, '07:30', false, false, '周五夜里']);
      assert.deepEqual(got[6], ['周日', '23:00', false, false, '09:30', true, false, '']);
      assert.deepEqual(got[0], ['周一', '23:00', false, false, '07:30', false, false, '']);
      // The rule's time moves the rows that have none of their own.
      await page.fill('#offTime', '22:00');
      assert.deepEqual((await rows(page))[0].slice(0, 3), ['周一', '22:00', false]);
      // A day that has no off shows its off disabled.
      await dayButton(page, 'offDays', '周五').click();
      assert.equal((await rows(page))[4][3], true);
      await dayButton(page, 'offDays', '周五').click();
      const { request, response } = await clickAndCapture(page, '#submit', '/api/schedule');
      assert.equal(request.postData(), JSON.stringify({ rtc: 'rtc0', offTime: '22:00', wakeTime: '07:30', confirm: PHRASE,
        offTimes: { sat: '01:00' }, wakeTimes: { sun: '09:30' } }));
      assert.equal(response.status(), 200);
      assert.equal(sb.storedSchedule(), '{"rtc":"rtc0","wakeTime":"07:30","offTime":"22:00","enabled":true,' +
        '"offTimes":{"sat":"01:00"},"wakeTimes":{"sun":"09:30"}}');
      await page.waitForFunction(() => document.getElementById('statusBadge').textContent === '待生效');
      assert.equal((await h.card(page)).text, '每天 22:00 关机，07:30 开机；周六 01:00 关机；周日 09:30 开机（rtc0）（闹钟待生效）');
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
      assert.deepEqual(await h.axeBothThemes(page), []);
    });
    // Loaded again: the table opens with the stored times.
    await withPage({}, async (page) => {
      await h.load(page);
      assert.equal(await page.evaluate(() => document.getElementById('weekOptions').open), true);
      assert.deepEqual((await rows(page))[5], ['周六', '01:00', true, false, '07:30', false, false, '周五夜里']);
    });
  });
});

describe('tonight, pause and days away', () => {
  const plan = (page) => page.evaluate(() => {
    const vis = (id) => { const e = document.getElementById(id); return !e.hidden && e.offsetHeight > 0; };
    return {
      card: vis('planCard'),
      cycles: document.querySelectorAll('#cycleList li').length,
      state: vis('planState') ? document.getElementById('planState').textContent : null,
      shown: ['undoTonight', 'resumePlan', 'skipTonight', 'stayRow', 'awayRow', 'pausePlan'].filter(vis),
    };
  });
  const after = async (page, button) => {
    const path = { skipTonight: '/api/tonight', stayUp: '/api/tonight', undoTonight: '/api/tonight', goAway: '/api/away',
      pausePlan: '/api/pause', resumePlan: '/api/resume' }[button];
    // The refreshes that follow a success redraw both cards: the status, then
    // the cycles while the card shows. Wait for them to land, not for a lull.
    const later = (what, ms) => page.waitForResponse((r) => r.url() === h.BASE + what, { timeout: ms })
      .then((r) => r.finished()).catch(() => {});
    const status = later('/api/status', 10000), cycles = later('/api/cycles', 3000);
    const { request, response } = await clickAndCapture(page, '#' + button, path);
    await page.waitForFunction(() => !document.getElementById('planMessage').hidden);
    if (response.ok()) {
      await status;
      await cycles;
      await page.evaluate(() => new Promise((done) => setTimeout(done, 50)));
    }
    return { body: JSON.parse(request.postData()), status: response.status() };
  };
  const NORMAL = ['skipTonight', 'stayRow', 'awayRow', 'pausePlan'];
  const RULE = '{"rtc":"rtc0","wakeTime":"07:30","offTime":"23:00","enabled":true}';

  it('has no card without a schedule', async () => {
    sb.scenario();
    await withPage({}, async (page) => {
      await h.load(page);
      assert.equal((await plan(page)).card, false);
    });
  });

  for (const width of [390, 720]) {
    it(width + 'px: each button shows its state and its undo, and the next three cycles', async () => {
      sb.scenario({ schedule: enabled('23:00', '07:30'), wakealarm: { rtc0: '\n' } });
      await withPage({ width }, async (page) => {
        await h.load(page);
        await page.waitForFunction(() => document.querySelectorAll('#cycleList li').length === 3);
        assert.deepEqual(await plan(page), { card: true, cycles: 3, state: null, shown: NORMAL });
        // In the browser's zone, 13 hours behind the service's.
        assert.match(await page.locator('#cycleList li').first().textContent(), /^.+ 10:00 关机 → .+ 18:30 开机$/);

        // Skip tonight, then undo.
        assert.deepEqual(await after(page, 'skipTonight'), { body: { confirm: PHRASE, skip: true }, status: 200 });
        let p = await plan(page);
        assert.match(p.state, /^已跳过下次关机（原定 .+ 10:00），主机今晚保持开机。$/);
        assert.deepEqual(p.shown, ['undoTonight', 'stayRow', 'awayRow', 'pausePlan']);
        assert.match(sb.storedSchedule(), /"nextOff":\{"offAt":"[^"]+","skip":true\}\}$/);
        assert.deepEqual(await after(page, 'undoTonight'), { body: { confirm: PHRASE, undo: true }, status: 200 });
        assert.deepEqual(await plan(page), { card: true, cycles: 3, state: null, shown: NORMAL });
        assert.equal(sb.storedSchedule(), RULE);

        // Stay up until 01:30, then undo; past the limit the service's message shows.
        await page.fill('#stayUntil', '07:10');
        assert.equal((await after(page, 'stayUp')).status, 400);
        assert.match(await page.locator('#planMessage').textContent(), /^推迟到的时间（until）最晚为下次开机（.*）前 30 分钟$/);
        await page.fill('#stayUntil', '01:30');
        assert.deepEqual(await after(page, 'stayUp'), { body: { confirm: PHRASE, until: '01:30' }, status: 200 });
        p = await plan(page);
        assert.match(p.state, /^下次关机已推迟到 .+ 12:30（原定 .+ 10:00）。$/);
        assert.deepEqual(p.shown, ['undoTonight', 'skipTonight', 'stayRow', 'awayRow', 'pausePlan']);
        assert.equal(await page.locator('#planMessage').getAttribute('data-type'), 'success');
        assert.deepEqual(await h.axeBothThemes(page), []);
        await after(page, 'undoTonight');
        assert.equal(sb.storedSchedule(), RULE);

        // Pause: the status says so, no warning, no cycles; resume arms again.
        assert.deepEqual(await after(page, 'pausePlan'), { body: { confirm: PHRASE }, status: 204 });
        p = await plan(page);
        assert.equal(p.state, '计划已暂停：不会自动关机，也不会设置开机闹钟；设置都已保留。');
        assert.deepEqual(p.shown, ['resumePlan']);
        assert.equal(await page.locator('#resumePlan').textContent(), '恢复计划');
        const c = await h.card(page);
        assert.equal(c.badge, '已暂停');
        assert.match(c.text, /^已暂停：每天 23:00 关机，07:30 开机（rtc0）/);
        assert.equal(await page.locator('#offWarning').isVisible(), false);
        assert.equal(await page.locator('#cycleList li').first().textContent(), '暂停中：没有安排开关机');
        assert.equal(sb.storedSchedule(), RULE.slice(0, -1) + ',"paused":true}');
        assert.deepEqual(await after(page, 'resumePlan'), { body: { confirm: PHRASE }, status: 200 });
        assert.deepEqual((await plan(page)).shown, NORMAL);
        assert.equal(sb.storedSchedule(), RULE);

        // Away until a date five days on; resuming ends it.
        const d = new Date(Date.now() + 5 * 86400000);
        const date = d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
        await page.fill('#awayUntil', date);
        assert.deepEqual(await after(page, 'goAway'), { body: { confirm: PHRASE, until: date }, status: 200 });
        p = await plan(page);
        assert.equal(p.state, '离开中：下次关机后一直关机，' + (d.getMonth() + 1) + '月' + d.getDate() + '日 开机。恢复计划即结束离开。');
        assert.deepEqual(p.shown, ['resumePlan']);
        assert.equal(await page.locator('#resumePlan').textContent(), '结束离开，恢复计划');
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
        await after(page, 'resumePlan');
        assert.equal(sb.storedSchedule(), RULE);
      });
    });
  }
});
