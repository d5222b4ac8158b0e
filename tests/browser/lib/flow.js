// What the browser flows share: the one chromium, a fresh server and page
// per case, and the steps most flows take (sign in, open a menu entry, fill a
// form, answer a dialog).
'use strict';

const { chromium } = require('playwright-core');
const path = require('path');
const { equal, fail, OUTPUT_DIR } = require('./harness');
const { Server } = require('./server');
const built = require('./built');

const CHROMIUM = process.env.MIRVEL_CHROMIUM || '/usr/bin/chromium';
const INITIAL_PASSWORD = 'Initial-Pass-1';
const ADMIN_PASSWORD = 'Admin-Pass-2024';
// Waits end as soon as the page shows what is expected; the bound only has to
// hold on a loaded two-core machine, where a sign-in's password hash is slow.
const WAIT_MS = 20000;

const ADMIN_MENU =
  '采购(采购入库,采购退货,采购订单) 销售(销售出库,销售退货,销售订单) 库存(其他入库,其他出库,调拨,盘点,库存) ' +
  '财务(资金账户,成本调整,收付款,对账单) 经营看板 销售报表 报表 ' +
  '基础资料(商品,计量单位,仓库,客户,供应商,职员,商品分类,期初导入) ' +
  '系统(打印模板,用户,审计日志,系统参数,备份与恢复,关于与诊断)';

let browser = null;

async function getBrowser() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update']
    });
  }
  return browser;
}

async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

async function startServer(ctx, options) {
  const server = await Server.start(built.binary, options);
  ctx.cleanups.push(() => server.stop());
  return server;
}

// A fresh browser context per page: its own cookies and local storage.
async function openPage(ctx, initScript) {
  const b = await getBrowser();
  const context = await b.newContext({ acceptDownloads: true, locale: 'zh-CN', viewport: { width: 1280, height: 800 } });
  ctx.cleanups.push(() => context.close());
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  ctx.pages.push(page);
  ctx.pageErrors = ctx.pageErrors || [];
  page.on('pageerror', (e) => ctx.pageErrors.push(e.message));
  page.on('dialog', (d) => {
    ctx.pageErrors.push(`native dialog shown: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  return page;
}

function noPageErrors(ctx) {
  if (ctx.pageErrors && ctx.pageErrors.length) fail(`page errors: ${ctx.pageErrors.join(' | ')}`);
}

async function waitUntil(fn, what, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last && last.ok !== false) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) fail(`${what}; last seen: ${JSON.stringify(last && last.seen !== undefined ? last.seen : last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function textMatches(text, expected) {
  return expected instanceof RegExp ? expected.test(text) : text === expected;
}

async function expectText(locator, expected, what) {
  await waitUntil(async () => {
    const text = (await locator.count()) ? (await locator.first().textContent()) : null;
    return { ok: text !== null && textMatches(text.trim(), expected), seen: text };
  }, `${what || 'text'} should be ${expected}`);
}

async function expectNotice(page, expected, kind) {
  const notice = page.locator('#notice');
  await expectText(notice, expected, 'notice');
  if (kind !== undefined) {
    const cls = await notice.getAttribute('class');
    equal(cls, kind ? `notice ${kind}` : 'notice', 'notice class');
  }
}

// The notice an update card shows right under itself; the page's own notice
// at the top says nothing of it.
async function expectCardNotice(page, expected, kind) {
  const notice = page.locator('[data-role="update-card"] + [data-card-notice]');
  await expectText(notice, expected, 'card notice');
  if (kind !== undefined) {
    equal(await notice.getAttribute('class'), kind ? `notice card-notice ${kind}` : 'notice card-notice', 'card notice class');
  }
  equal(await page.locator('#notice').isVisible(), false, 'no notice at the top of the page');
}

async function menuOf(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#nav > *')).map((el) => {
    if (!el.classList.contains('nav-group')) return el.textContent;
    const title = el.querySelector('.nav-group-title span').textContent;
    const items = Array.from(el.querySelectorAll('.nav-group-items button')).map((b) => b.textContent);
    return `${title}(${items.join(',')})`;
  }).join(' '));
}

async function mountedTitle(page) {
  return page.locator('main > section.page h2');
}

async function navigate(page, key, title) {
  const button = page.locator(`#nav button[data-key="${key}"]`);
  if (!(await button.isVisible())) {
    const group = await button.getAttribute('data-group');
    await page.click(`#nav [data-group-toggle="${group}"]`);
  }
  await button.click();
  await expectText(await mountedTitle(page), title, `title of ${key}`);
  await waitUntil(async () => ({ ok: (await page.evaluate(() => location.hash)) === `#/${key}` }), `address #/${key}`);
}

async function signIn(page, username, password) {
  await expectText(page.locator('.login-card h2'), '登录 青柚进销存', 'login card');
  await page.fill('.login-card [name="username"]', username);
  await page.fill('.login-card [name="password"]', password);
  await page.click('.login-card button[type="submit"]');
}

async function prepareAdmin(server) {
  const client = server.client();
  await client.login('admin', INITIAL_PASSWORD);
  await client.changePassword(INITIAL_PASSWORD, ADMIN_PASSWORD);
  return client;
}

async function signedInAdmin(ctx) {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const client = await prepareAdmin(server);
  const page = await openPage(ctx);
  await page.goto(`${server.base}/`);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await expectText(await mountedTitle(page), '商品', 'first page');
  return { server, client, page };
}

function formField(page, key) {
  return page.locator(`[data-role="form"] [data-field="${key}"]`);
}

function tableRow(page, text) {
  return page.locator('main table tbody tr', { hasText: text });
}

async function rowCells(page, text) {
  return tableRow(page, text).first().locator('td').allTextContents();
}

async function dialogText(page) {
  const box = page.locator('.confirm-mask .confirm-text');
  await box.waitFor();
  return box.textContent();
}

// Answers the dialog that shows now; a following dialog may open at once.
async function answerDialog(page, buttonText) {
  const mask = await page.waitForSelector('.confirm-mask');
  await page.locator('.confirm-mask .confirm-actions button', { hasText: buttonText }).click();
  await mask.waitForElementState('hidden');
}

async function saveForm(page) {
  await page.click('[data-action="save"]');
}

// Holds the answers of matching requests until release(), then lets them
// through and removes the route.
async function holdRoute(page, pattern) {
  let open;
  const gate = new Promise((r) => { open = r; });
  const pending = [];
  const handler = (route) => {
    const done = gate.then(() => route.continue()).catch(() => {});
    pending.push(done);
    return done;
  };
  await page.route(pattern, handler);
  return {
    async release() {
      open();
      await Promise.all(pending);
      await page.unroute(pattern, handler);
    }
  };
}

// Types a code or barcode into the item field in `scope` and presses Enter,
// as a scanner does; waits until the item of `id` is chosen.
async function pickItem(scope, text, id) {
  const field = scope.locator('[data-item-text]').first();
  await field.fill(text);
  await field.press('Enter');
  const chosen = scope.locator('.item-pick input[type="hidden"]').first();
  await waitUntil(async () => {
    const value = await chosen.inputValue();
    return { ok: value === String(id), seen: value };
  }, `item ${id} chosen by ${text}`);
}

// Today in the browser's calendar, as the document dates take it.
const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

// A document or order page's entry card and its line rows.
function entryCard(page) { return page.locator('[data-role="entry"]'); }
function entryLines(page) { return page.locator('[data-role="lines"] tbody tr'); }

// Opens a document or order page from the menu; resolves once its form shows.
async function openEntryPage(page, key, title) {
  await navigate(page, key, title);
  await waitUntil(async () => ({ ok: await entryCard(page).locator('[data-role="entry-body"]').isVisible() }), `${key} form`);
}

// Keeps a screenshot of the whole page under tests/browser/output/ for a
// person to look at (the run's output, not a comparison).
async function keepScreenshot(page, name) {
  await page.evaluate(() => document.fonts && document.fonts.ready);
  await page.screenshot({ path: path.join(OUTPUT_DIR, `${name}.png`), fullPage: true });
}

// A fresh page of the given width, signed in as the admin of a new server.
async function signedInAdminAt(ctx, width, height) {
  const result = await signedInAdmin(ctx);
  await result.page.setViewportSize({ width, height: height || 800 });
  return result;
}

async function clearCookies(page) {
  await page.context().clearCookies();
}

module.exports = {
  expectCardNotice,
  CHROMIUM,
  INITIAL_PASSWORD,
  ADMIN_PASSWORD,
  WAIT_MS,
  ADMIN_MENU,
  getBrowser,
  closeBrowser,
  startServer,
  openPage,
  noPageErrors,
  waitUntil,
  textMatches,
  expectText,
  expectNotice,
  menuOf,
  mountedTitle,
  navigate,
  signIn,
  prepareAdmin,
  signedInAdmin,
  formField,
  tableRow,
  rowCells,
  dialogText,
  answerDialog,
  saveForm,
  holdRoute,
  clearCookies,
  keepScreenshot,
  pickItem,
  signedInAdminAt,
  TODAY,
  entryCard,
  entryLines,
  openEntryPage
};
