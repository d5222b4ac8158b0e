// Layout faults a shop owner met: a session that ends says so once; the
// statement's partner list stays inside its card; row buttons at 375 px hide
// the columns scrolled under them; selects keep their arrow; the dashboard's
// cards keep their gap; stock tables name warehouses as 名称（编码）.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  signedInAdmin, navigate, noPageErrors, waitUntil, expectText, keepScreenshot, clearCookies
} = require('../lib/flow');

const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();
const LONG_NAME = '浙江省杭州市西湖区文三路华星时代广场青柚进销存华东区域仓储配送与售后服务中心有限公司';

async function trade(client) {
  const item = await client.ok('POST', '/api/items', { code: 'A1', name: '青柚礼盒', tax_rate_bp: 1300 });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S1', name: '绿源果业' });
  const customer = await client.ok('POST', '/api/customers', { code: 'KH-0000000001', name: LONG_NAME });
  const cold = await client.ok('POST', '/api/warehouses', { code: 'WH-COLD', name: '城东冷链中转仓' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: cold.id, doc_date: TODAY, partner_id: supplier.id, request_id: 'layout-in',
    lines: [{ item_id: item.id, qty: '10', price_cents: 100 }]
  });
  await client.ok('POST', '/api/documents', {
    doc_type: 'SAL_OUT', warehouse_id: cold.id, doc_date: TODAY, partner_id: customer.id, request_id: 'layout-out',
    lines: [{ item_id: item.id, qty: '1', price_cents: 250 }]
  });
  return { item, supplier, customer, cold };
}

// Goes to a page by its address, as the menu does at any width.
async function open(page, key, title) {
  await page.evaluate((k) => { location.hash = `#/${k}`; }, key);
  await expectText(page.locator('main .page-head h2').first(), title, `${key} mounted`);
}

test('session expiry: the sign-in card says so once, with no second message', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await trade(client);
  await navigate(page, 'stock', '库存');
  await waitUntil(async () => ({ ok: (await page.locator('[data-role="balances"] tbody tr').count()) > 0 }), 'stock listed');
  await clearCookies(page);
  await page.click('main [data-action="refresh"], main .page-head .btn');
  await expectText(page.locator('.login-card'), /登录已过期，请重新登录/, 'the sign-in card says why');
  await page.waitForTimeout(300);
  equal(await page.locator('#notice').isVisible(), false, 'no second message at the top');
  const said = await page.evaluate(() => document.body.innerText.split('登录已过期').length - 1);
  equal(said, 1, 'said once');
  await keepScreenshot(page, 'session-expired-1280');
  // A failed sign-in from that card still says why.
  await page.fill('.login-card [name="username"]', 'admin');
  await page.fill('.login-card [name="password"]', 'wrong-password-1');
  await page.click('.login-card button[type="submit"]');
  await waitUntil(async () => ({ ok: await page.locator('#notice.error').isVisible() }), 'the refusal shows');
  noPageErrors(ctx);
});

test('statement at 1280 and 375 px: a long partner name stays inside the card', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await trade(client);
  for (const width of [1280, 375]) {
    await page.setViewportSize({ width, height: 800 });
    await open(page, 'statement', '对账单');
    const select = page.locator('[data-f="partner"]');
    await waitUntil(async () => ({ ok: (await select.locator('option').count()) > 0 }), 'partners listed');
    const [box, card] = await select.evaluate((el) => {
      const c = el.closest('.card');
      const style = getComputedStyle(c);
      const r = c.getBoundingClientRect();
      return [el.getBoundingClientRect().right, r.right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth)];
    });
    ok(box <= card + 0.5, `${width} px: the select ends at ${box}, the card's content at ${card}`);
    await keepScreenshot(page, `statement-partner-${width}`);
  }
  noPageErrors(ctx);
});

// The points right of a row's sticky buttons, up to the edge of what scrolls:
// what shows there must not be another column's cell.
async function beyondActions(page, table) {
  return page.evaluate((sel) => {
    const t = document.querySelector(sel);
    const scroller = t.closest('.table-scroll') || t.closest('.card');
    scroller.scrollLeft = Math.max(0, (scroller.scrollWidth - scroller.clientWidth) / 2);
    const edge = scroller.getBoundingClientRect().left + scroller.clientLeft + scroller.clientWidth;
    const found = [];
    t.querySelectorAll('tbody tr').forEach((tr) => {
      const cell = tr.querySelector('td.actions');
      if (!cell) return;
      const box = cell.getBoundingClientRect();
      const y = box.top + box.height / 2;
      for (let x = Math.ceil(box.right) + 1; x < edge - 1; x += 2) {
        const hit = document.elementFromPoint(x, y);
        const td = hit && hit.closest('td');
        if (td && td !== cell) found.push(`${td.textContent} at ${x}`);
      }
    });
    return { found, scrolled: scroller.scrollLeft > 0 };
  }, table);
}

test('375 px: no column shows beside the sticky row buttons; selects keep their arrow', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { cold } = await trade(client);
  await page.setViewportSize({ width: 375, height: 800 });
  // The first page shown is 商品, read before the trade: start elsewhere.
  for (const [key, title, table] of [['sales', '销售出库', '[data-role="list"] table'], ['item', '商品', '[data-role="table"]'],
    ['warehouse', '仓库', '[data-role="table"]']]) {
    await open(page, key, title);
    await page.locator(`${table} tbody td.actions`).first().waitFor();
    const { found, scrolled } = await beyondActions(page, table);
    ok(scrolled, `${key}: the table scrolls sideways at 375 px`);
    equal(found, [], `${key}: nothing beside the row buttons`);
    await keepScreenshot(page, `sticky-actions-${key}-375`);
  }

  // A select's text never runs under its arrow (28 px kept on the right).
  await page.setViewportSize({ width: 1280, height: 800 });
  await open(page, 'item', '商品');
  const paddings = await page.evaluate(() => [...document.querySelectorAll('main select')]
    .filter((s) => s.offsetParent).map((s) => [s.getAttribute('data-filter') || s.getAttribute('data-f'), getComputedStyle(s).paddingRight]));
  ok(paddings.length > 0 && paddings.every(([, p]) => p === '28px'), `item filters: ${JSON.stringify(paddings)}`);
  await open(page, 'statement', '对账单');
  equal(await page.locator('[data-f="direction"]').evaluate((s) => getComputedStyle(s).paddingRight), '28px', 'toolbar select');
  await keepScreenshot(page, 'select-arrows-1280');
  ok(cold.id > 0);
  noPageErrors(ctx);
});

test('dashboard cards keep their gap; stock tables name warehouses as 名称（编码）', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await trade(client);
  for (const width of [1280, 375]) {
    await page.setViewportSize({ width, height: 800 });
    await open(page, 'dashboard', '经营看板');
    await page.locator('[data-role="metrics"] .metric').first().waitFor();
    const gap = await page.evaluate(() => {
      const grid = document.querySelector('[data-role="metrics"]');
      const next = grid.nextElementSibling;
      return next.getBoundingClientRect().top - grid.getBoundingClientRect().bottom;
    });
    ok(gap >= 12, `${width} px: ${gap} px between the metrics and the next card`);
    await keepScreenshot(page, `dashboard-gap-${width}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await open(page, 'stock', '库存');
  const cells = async (role, col) => page.locator(`[data-role="${role}"] tbody tr`).evaluateAll(
    (rows, c) => rows.map((r) => r.querySelectorAll('td')[c] && r.querySelectorAll('td')[c].textContent), col);
  await waitUntil(async () => ({ ok: (await cells('balances', 2)).length > 0 }), 'balances listed');
  equal(await cells('balances', 2), ['城东冷链中转仓（WH-COLD）'], 'balances');
  await waitUntil(async () => ({ ok: (await cells('moves', 4)).length === 2 }), 'moves listed');
  equal(await cells('moves', 4), ['城东冷链中转仓（WH-COLD）', '城东冷链中转仓（WH-COLD）'], 'moves');
  await keepScreenshot(page, 'stock-warehouses-1280');
  // The reports page's stock balance and stock ledger cards.
  await open(page, 'reports', '报表');
  const reportCells = async (title, col) => page.locator('.report-card', { hasText: title }).first().locator('tbody tr')
    .evaluateAll((rows, c) => rows.map((r) => r.querySelectorAll('td')[c]).filter(Boolean).map((td) => td.textContent), col);
  await waitUntil(async () => ({ ok: (await reportCells('库存流水', 5)).includes('城东冷链中转仓（WH-COLD）'),
    seen: await reportCells('库存流水', 5) }), 'the ledger card names the warehouse with its code');
  await waitUntil(async () => ({ ok: (await reportCells('库存余额', 2)).includes('城东冷链中转仓（WH-COLD）'),
    seen: await reportCells('库存余额', 2) }), 'the balance card names the warehouse with its code');
  noPageErrors(ctx);
});
