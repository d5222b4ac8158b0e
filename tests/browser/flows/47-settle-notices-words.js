// A walk-in sale's receivable settled from 收付款 and named on the
// dashboard; a refused save seen from the save button with the focus on the
// field at fault; the audit log's exports in words.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectNotice, navigate, signedInAdmin, keepScreenshot, pickItem
} = require('../lib/flow');

const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

let requests = 0;
async function post(client, docType, partnerId, partner, lines) {
  requests += 1;
  return client.ok('POST', '/api/documents', {
    doc_type: docType, warehouse_id: 1, doc_date: TODAY, partner_id: partnerId, partner, request_id: `words-${requests}`, lines
  });
}

async function stocked(client, count) {
  const items = [];
  for (let i = 1; i <= count; i++) items.push(await client.ok('POST', '/api/items', { code: `W${String(i).padStart(3, '0')}`, name: `商品${i}` }));
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'GY1', name: '青柚农场' });
  await post(client, 'PUR_IN', supplier.id, supplier.name, items.map((it) => ({ item_id: it.id, qty: '100', price_cents: 500 })));
  return { items, supplier };
}

async function partnerOptions(page) {
  return page.locator('[data-s="partner"] option').allTextContents();
}

test('收付款: a walk-in sale and a typed name are offered by name and settle; the dashboard names them', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items } = await stocked(client, 1);
  const customer = await client.ok('POST', '/api/customers', { code: 'KH1', name: '华东商贸' });
  await post(client, 'SAL_OUT', 0, '', [{ item_id: items[0].id, qty: '2', price_cents: 1000 }]);
  await post(client, 'SAL_OUT', 0, '路边摊老王', [{ item_id: items[0].id, qty: '1', price_cents: 1500 }]);
  await post(client, 'SAL_OUT', customer.id, customer.name, [{ item_id: items[0].id, qty: '1', price_cents: 3000 }]);

  await navigate(page, 'dashboard', '经营看板');
  const debtors = page.locator('[data-role="debtors"] tbody tr');
  await waitUntil(async () => ({ ok: (await debtors.count()) === 3 }), 'three debtors');
  const names = (await debtors.allTextContents()).map((t) => t.replace(/[\d.,\s]+$/, ''));
  equal(names, ['华东商贸', '未指定客户', '路边摊老王'], 'debtors by name, none blank');

  await navigate(page, 'ar-ap', '收付款');
  await waitUntil(async () => ({ ok: (await partnerOptions(page)).length === 4, seen: await partnerOptions(page) }), 'choices');
  equal(await partnerOptions(page), ['请选择', 'KH1 华东商贸', '未指定客户', '路边摊老王'], 'every open receivable offered once');
  const walkIn = await page.locator('[data-s="partner"] option', { hasText: '未指定客户' }).getAttribute('value');
  await page.selectOption('[data-s="partner"]', walkIn);
  const allocations = page.locator('[data-role="allocations"] tbody tr');
  await waitUntil(async () => ({ ok: (await allocations.count()) === 1 }), 'the walk-in entry to allocate');
  await allocations.first().locator('[data-alloc="pick"]').check();
  await page.fill('[data-s="amount"]', '20.00');
  await keepScreenshot(page, 'settle-walk-in-1280');
  await page.click('[data-action="save-settlement"]');
  await expectNotice(page, '收付款单已保存', 'ok');
  await waitUntil(async () => ({ ok: (await partnerOptions(page)).length === 3, seen: await partnerOptions(page) }),
    'the settled walk-in is no longer offered');
  const settlements = await client.ok('GET', '/api/settlements?direction=1');
  equal(settlements.map((s) => [s.partner_name, s.amount_cents]), [['未指定客户', 2000]], 'settled under its name');
  const open = await client.ok('GET', '/api/ar-ap?direction=1&partner_key=' + encodeURIComponent('T:（未指定）'));
  equal(open.map((e) => e.status), ['SETTLED'], 'the receivable settled');
  noPageErrors(ctx);
});

test('a refused save is seen from the save button; the focus goes to the field at fault', async (ctx) => {
  for (const width of [1280, 375]) {
    const { client, page } = await signedInAdmin(ctx);
    const { items } = await stocked(client, 30);
    await navigate(page, 'purchase', '采购入库');
    await page.setViewportSize({ width, height: width === 375 ? 812 : 800 });
    await waitUntil(async () => ({ ok: await page.locator('[data-role="entry-body"]').isVisible() }), 'form ready');
    // A long purchase typed as with a scanner, then saved without a supplier.
    for (let i = 0; i < items.length; i++) {
      const row = page.locator('[data-role="lines"] tbody tr').nth(i);
      await pickItem(row, items[i].code, items[i].id);
      await row.locator('[data-l="qty"]').press('Enter');
    }
    const save = page.locator('[data-action="save-approve"]');
    await save.scrollIntoViewIfNeeded();
    await save.click();
    await expectNotice(page, '采购单据必须选择供应商', 'error');
    const seen = await page.evaluate(() => {
      const box = document.getElementById('notice').getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0;
    });
    ok(seen, `${width}: the refusal is in view`);
    equal(await page.evaluate(() => document.activeElement && document.activeElement.getAttribute('data-f')), 'partner_id',
      `${width}: focus on the supplier`);
    await keepScreenshot(page, `save-refused-in-view-${width}`);

    // A line at fault: its quantity gets the focus.
    await page.locator('[data-f="partner_id"]').selectOption({ index: 1 });
    await page.locator('[data-role="lines"] tbody tr').nth(17).locator('[data-l="qty"]').fill('abc');
    await save.click();
    await expectNotice(page, '第 18 行数量无效', 'error');
    equal(await page.evaluate(() => {
      const el = document.activeElement;
      const rows = Array.from(document.querySelectorAll('[data-role="lines"] tbody tr'));
      return el && el.getAttribute('data-l') === 'qty' ? rows.indexOf(el.closest('tr')) : -1;
    }), 17, `${width}: focus on the quantity at fault`);

    // Success is seen from the button too.
    await page.locator('[data-role="lines"] tbody tr').nth(17).locator('[data-l="qty"]').fill('2');
    await save.click();
    await expectNotice(page, /^已保存并审核：\S+$/, 'ok');
    ok(await page.evaluate(() => {
      const box = document.getElementById('notice').getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    }), `${width}: the success is in view`);
  }
  noPageErrors(ctx);
});

test('master data: a refusal focuses its field', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await client.ok('POST', '/api/customers', { code: 'KH1', name: '华东商贸' });
  await navigate(page, 'customer', '客户');
  await page.click('[data-action="create"]');
  await page.fill('[data-role="form"] [data-field="code"]', 'KH9');
  await page.click('[data-action="save"]');
  await expectNotice(page, '名称不能为空', 'error');
  equal(await page.evaluate(() => document.activeElement.getAttribute('data-field')), 'name', 'focus on the name');
  await page.fill('[data-role="form"] [data-field="name"]', '西城百货');
  await page.fill('[data-role="form"] [data-field="code"]', 'KH1');
  await page.locator('[data-role="form"] [data-field="name"]').focus();
  await page.click('[data-action="save"]');
  await waitUntil(async () => {
    const text = await page.locator('#notice').textContent();
    return { ok: /^编码/.test(text), seen: text };
  }, 'the duplicate code refused');
  equal(await page.evaluate(() => document.activeElement.getAttribute('data-field')), 'code', 'focus on the code');
  noPageErrors(ctx);
});

test('audit log: an export shows what was written and its filters in words', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const south = await client.ok('POST', '/api/warehouses', { code: 'NAN', name: '南区仓' });
  const customer = await client.ok('POST', '/api/customers', { code: 'KH1', name: '华东商贸' });
  await client.call('GET', `/api/reports/goods-flow?from=2026-03-01&to=2026-03-31&warehouse_id=${south.id}&format=csv`);
  await client.call('GET', `/api/reports/statement?partner_key=C:${customer.id}&format=xlsx`);
  await navigate(page, 'audit', '审计日志');
  const rows = page.locator('[data-role="audit"] tbody tr');
  await waitUntil(async () => ({ ok: (await rows.count()) >= 2 }), 'audit rows');
  const cells = async (i) => (await rows.nth(i).locator('td').allTextContents()).map((t) => t.trim());
  await waitUntil(async () => ({ ok: (await cells(0))[7].includes('华东商贸'), seen: await cells(0) }), 'names read');
  const statement = await cells(0);
  equal([statement[2], statement[4], statement[7]], ['对账单', '导出', '格式 = Excel；往来单位 = 华东商贸'], 'statement export');
  const flow = await cells(1);
  equal([flow[2], flow[4], flow[7]], ['收发明细', '导出',
    '格式 = CSV；开始日期 = 2026-03-01；结束日期 = 2026-03-31；仓库 = 南区仓'], 'goods flow export');
  const all = (await rows.allTextContents()).join('\n');
  ok(!/\/api\/|format=|&/.test(all), `no paths or query strings: ${all}`);
  await keepScreenshot(page, 'audit-exports-1280');
  noPageErrors(ctx);
});
