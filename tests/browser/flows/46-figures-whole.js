// Figures and names as a shop owner reads them at 1280 and 375 px: no figure
// or name cut in its cell, the sales report's figures in view at 1280, every
// figure column reachable at 375; a saved form starts its lines again at the
// item field, and a totals label stays on the line of its number.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const { signedInAdmin, noPageErrors, waitUntil, expectText, expectNotice, keepScreenshot, pickItem } = require('../lib/flow');

const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();
const LONG_NAME = '浙江省杭州市西湖区文三路华星时代广场青柚进销存华东区域仓储配送与售后服务中心有限公司';

async function trade(client) {
  await client.ok('POST', '/api/item-categories', { code: 'CAT-0000000001', name: '进口高端精品水果礼盒系列（冷链配送专用）' });
  const item = await client.ok('POST', '/api/items', {
    code: 'ITEM-0000000001', name: '青柚礼盒（十二枚装）特级精选大果', spec: '12枚/箱 每枚约 650 克', tax_rate_bp: 1300
  });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S1', name: '绿源果业' });
  const customer = await client.ok('POST', '/api/customers', {
    code: 'KH-0000000001', name: LONG_NAME, contact: '王小青', phone: '13800001111', address: LONG_NAME
  });
  const cold = await client.ok('POST', '/api/warehouses', { code: 'WH-COLD', name: '城东冷链中转仓' });
  const seller = await client.ok('POST', '/api/employees', { code: 'E1', name: '王小青' });
  await client.ok('POST', '/api/users', {
    username: 'zhangsan-warehouse-keeper', display_name: '张三（仓库管理员，城东冷链中转仓）', password: 'Some-Pass-123', role: 'viewer'
  });
  await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: cold.id, doc_date: TODAY, partner_id: supplier.id,
    lines: [{ item_id: item.id, qty: '123456', price_cents: 12345 }]
  });
  await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: 1, doc_date: TODAY, partner_id: supplier.id,
    lines: [{ item_id: item.id, qty: '5000', price_cents: 8800 }]
  });
  await client.ok('POST', '/api/documents', {
    doc_type: 'SAL_OUT', warehouse_id: cold.id, doc_date: TODAY, partner_id: customer.id, salesperson_id: seller.id,
    lines: [{ item_id: item.id, qty: '1', price_cents: 12000 }, { item_id: item.id, qty: '1234', price_cents: 19999 }]
  });
  await client.ok('POST', '/api/backup', {});
  return { item, customer };
}

async function open(page, key, title) {
  await page.evaluate((k) => { location.hash = `#/${k}`; }, key);
  await expectText(page.locator('main .page-head h2').first(), title, `${key} mounted`);
  await waitUntil(async () => ({
    ok: (await page.locator('main table').count()) > 0 && (await page.locator('main td.state.loading').count()) === 0
  }), `${key} loaded`);
}

// Cells whose text is wider than the cell shows: figures, and names.
async function cutCells(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('main td.num, main td.name, main td.clip'))
    .filter((td) => td.scrollWidth > td.clientWidth)
    .map((td) => `${td.textContent} (${td.scrollWidth} > ${td.clientWidth})`));
}

// Figure and name cells that cannot be brought whole into view: scrolled to,
// each must lie inside its scroller and the window, and be what shows at its
// middle and at both its ends (no row buttons over it).
async function unreachableCells(page) {
  return page.evaluate(() => {
    const out = [];
    document.querySelectorAll('main td.num, main td.name, main td.clip').forEach((td) => {
      const scroller = td.closest('.table-scroll') || td.closest('.card');
      function whole() {
        const c = td.getBoundingClientRect();
        const s = scroller.getBoundingClientRect();
        const inside = c.left >= s.left - 0.5 && c.right <= s.left + scroller.clientLeft + scroller.clientWidth + 0.5 &&
          c.left >= -0.5 && c.right <= window.innerWidth + 0.5;
        const y = (c.top + c.bottom) / 2;
        return inside && [c.left + 2, (c.left + c.right) / 2, c.right - 2].every((x) => {
          const hit = document.elementFromPoint(x, y);
          return hit && td.contains(hit);
        });
      }
      // Scrolled just into view, else to the scroller's left edge (clear
      // of the row buttons that stay on the right).
      td.scrollIntoView({ block: 'center', inline: 'nearest' });
      let seen = whole();
      if (!seen) {
        scroller.scrollLeft += td.getBoundingClientRect().left - scroller.getBoundingClientRect().left - scroller.clientLeft;
        seen = whole();
      }
      const c = td.getBoundingClientRect();
      if (!seen) out.push(`${td.textContent} at ${Math.round(c.left)}–${Math.round(c.right)}`);
    });
    document.querySelectorAll('main .table-scroll, main .card').forEach((s) => { s.scrollLeft = 0; });
    return out;
  });
}

const PAGES = [['sales-report', '销售报表'], ['stock', '库存'], ['reports', '报表'], ['item-categories', '商品分类'],
  ['users', '用户'], ['customer', '客户'], ['restore', '备份与恢复']];

test('figures and names are whole at 1280 px and every figure is reachable at 375 px', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await trade(client);
  for (const width of [1280, 375]) {
    await page.setViewportSize({ width, height: 800 });
    for (const [key, title] of PAGES) {
      await open(page, key, title);
      equal(await cutCells(page), [], `${key} at ${width} px: no figure or name cut`);
      equal(await unreachableCells(page), [], `${key} at ${width} px: every figure and name reachable`);
      await keepScreenshot(page, `figures-${key}-${width}`);
    }
  }
  // At 1280 the sales report's tables fit their cards: no figure at the edge.
  await page.setViewportSize({ width: 1280, height: 800 });
  await open(page, 'sales-report', '销售报表');
  const overflow = await page.evaluate(() => Array.from(document.querySelectorAll('main .table-scroll'))
    .map((s) => s.scrollWidth - s.clientWidth));
  ok(overflow.length === 2 && overflow.every((d) => d <= 0), `sales report tables fit at 1280 px: ${overflow}`);
  const detail = await page.locator('[data-role="detail"] tbody tr').first().locator('td.num').allTextContents();
  ok(detail.includes('120.00'), `the detail's price whole: ${detail}`);
  noPageErrors(ctx);
});

test('375 px: a saved form starts its lines again at the item field; totals labels stay with their numbers', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { item, customer } = await trade(client);
  await page.setViewportSize({ width: 375, height: 812 });
  await open(page, 'sales', '销售出库');
  const entry = page.locator('[data-role="entry"]');
  await entry.locator('[data-f="partner_id"]').selectOption(String(customer.id));
  const row = entry.locator('[data-role="lines"] tbody tr').first();
  await pickItem(row, item.code, item.id);
  await row.locator('[data-l="qty"]').fill('1234');
  await row.locator('[data-l="price"]').fill('99999.99');
  // Each label of the totals line sits on one line with its figure.
  const parts = await entry.locator('[data-role="totals"] .kept-together').evaluateAll((spans) =>
    spans.map((s) => ({ text: s.textContent, lines: new Set(Array.from(s.getClientRects()).map((r) => Math.round(r.top))).size })));
  ok(parts.length === 4 && parts.every((p) => p.lines === 1 && /\S \S/.test(p.text)), JSON.stringify(parts));
  await keepScreenshot(page, 'figures-sales-form-375');

  const scroller = entry.locator('[data-role="lines"]').locator('xpath=ancestor::div[contains(@class,"table-scroll")][1]');
  await scroller.evaluate((s) => { s.scrollLeft = s.scrollWidth; });
  ok(await scroller.evaluate((s) => s.scrollLeft > 0), 'the line table scrolls at 375 px');
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^已保存并审核：\S+$/, 'ok');
  equal(await scroller.evaluate((s) => s.scrollLeft), 0, 'the lines are back at their start');
  const field = entry.locator('[data-role="lines"] tbody tr').first().locator('[data-item-text]');
  const box = await field.boundingBox();
  const view = await scroller.boundingBox();
  ok(box && box.x >= view.x - 0.5 && box.x + 40 <= view.x + view.width, `the item field in view: ${JSON.stringify(box)}`);
  await keepScreenshot(page, 'figures-sales-saved-375');
  noPageErrors(ctx);
});
