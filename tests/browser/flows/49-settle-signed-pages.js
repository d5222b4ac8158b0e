// 收付款 that adds up and stays quick: a return's entry shows its minus,
// 金额 follows the ticked rows, an amount beyond them is asked about before
// it becomes an advance; 收付款记录 and a partner's entries come 100 rows a
// page, ticks kept across pages.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectNotice, expectText, navigate, signedInAdmin, keepScreenshot, dialogText, answerDialog
} = require('../lib/flow');

const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

let requests = 0;
async function post(client, docType, partnerId, priceCents, itemId) {
  requests += 1;
  return client.ok('POST', '/api/documents', {
    doc_type: docType, warehouse_id: 1, doc_date: TODAY, partner_id: partnerId, request_id: `signed-${requests}`,
    lines: [{ item_id: itemId, qty: '1', price_cents: priceCents, tax_rate_bp: 0 }]
  });
}

// An item in stock, bought in two receipts: two payables of 1.00 and 500.00.
async function stocked(client) {
  const item = await client.ok('POST', '/api/items', { code: 'QY1', name: '青柚礼盒' });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'GY1', name: '青柚农场' });
  await post(client, 'PUR_IN', supplier.id, 100, item.id);
  await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: 1, doc_date: TODAY, partner_id: supplier.id, request_id: 'signed-stock',
    lines: [{ item_id: item.id, qty: '500', price_cents: 100, tax_rate_bp: 0 }]
  });
  return { item, supplier };
}

function captureBodies(page, method, pattern) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === method && pattern.test(new URL(r.url()).pathname)) bodies.push(JSON.parse(r.postData() || 'null'));
  });
  return bodies;
}

const allocRows = (page) => page.locator('[data-role="allocations"] tbody tr[data-index]');
const amountOf = (page) => page.locator('[data-s="amount"]').inputValue();

async function choosePartner(page, key, rows) {
  const partner = page.locator('[data-s="partner"]');
  await waitUntil(async () => ({ ok: (await partner.locator(`option[value="${key}"]`).count()) === 1 }), `partner ${key} offered`);
  await partner.selectOption(key);
  await waitUntil(async () => ({ ok: (await allocRows(page).count()) === rows, seen: await allocRows(page).count() }),
    `${rows} rows to allocate`);
}

test('收付款: a return shows its minus, 金额 follows the ticked rows, an amount beyond them is asked about', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { item, supplier } = await stocked(client);
  const customer = await client.ok('POST', '/api/customers', { code: 'KH1', name: '华东商贸' });
  const big = await post(client, 'SAL_OUT', customer.id, 271200, item.id);
  const small = await post(client, 'SAL_OUT', customer.id, 8814, item.id);
  const back = await post(client, 'SAL_RET', customer.id, 452, item.id);

  await navigate(page, 'ar-ap', '收付款');
  // Before a partner is chosen both tables ask for one, neither says it has nothing open.
  for (const role of ['entries', 'allocations']) {
    await expectText(page.locator(`[data-role="${role}"]`), /请先选择往来单位/, `the ${role} table before a partner`);
  }
  await choosePartner(page, `C:${customer.id}`, 3);
  const row = (doc) => allocRows(page).filter({ hasText: doc.doc_no });
  equal(await row(back).locator('td').nth(3).textContent(), '-4.52', "the return's open amount");
  equal(await row(back).locator('[data-alloc="amount"]').inputValue(), '-4.52', "the return's share");
  equal(await row(big).locator('[data-alloc="amount"]').inputValue(), '2712.00', "a sale's share");
  equal(await page.locator('[data-role="entries"] tbody tr', { hasText: back.doc_no }).locator('td').nth(6).textContent(),
    '-4.52', 'the entry list shows the minus too');

  // Every tick, untick and edit of a ticked share sets 金额 to the signed sum.
  const steps = [
    [() => row(big).locator('[data-alloc="pick"]').check(), '2712.00', 'a sale ticked'],
    [() => row(back).locator('[data-alloc="pick"]').check(), '2707.48', 'the return ticked'],
    [() => row(small).locator('[data-alloc="pick"]').check(), '2795.62', 'all three'],
    [() => row(back).locator('[data-alloc="pick"]').uncheck(), '2800.14', 'the return unticked'],
    [() => row(back).locator('[data-alloc="pick"]').check(), '2795.62', 'and ticked again'],
    [() => row(small).locator('[data-alloc="amount"]').fill('80'), '2787.48', 'a share edited'],
    [() => row(small).locator('[data-alloc="amount"]').fill('88.14'), '2795.62', 'and back'],
    [() => row(big).locator('[data-alloc="pick"]').uncheck(), '83.62', 'the big sale unticked'],
    // The return alone sums to less than 0: 金额 stays as it was.
    [() => row(small).locator('[data-alloc="pick"]').uncheck(), '83.62', 'the return alone leaves it'],
    [() => row(back).locator('[data-alloc="amount"]').fill('4.52'), '83.62', 'its share typed without the minus'],
    [() => row(small).locator('[data-alloc="pick"]').check(), '83.62', 'a sale beside it'],
    [() => row(big).locator('[data-alloc="pick"]').check(), '2795.62', 'all three again']
  ];
  for (const [act, expected, what] of steps) {
    await act();
    equal(await amountOf(page), expected, what);
  }
  equal(await row(back).locator('[data-alloc="amount"]').inputValue(), '-4.52', 'a share typed without its minus shows it');
  await keepScreenshot(page, 'settle-signed-1280');

  // Typed over (it stays editable): the sum of the figures shown, 9.04 more
  // than the server counts. 取消 saves nothing.
  const posts = captureBodies(page, 'POST', /^\/api\/settlements$/);
  await page.locator('[data-s="amount"]').fill('2804.66');
  await page.click('[data-action="save-settlement"]');
  equal(await dialogText(page), '多出 9.04 元将记为预收款，继续吗？');
  await answerDialog(page, '取消');
  equal(posts.length, 0, 'nothing sent');
  equal((await client.ok('GET', '/api/settlements')).length, 0, 'nothing saved');

  // The sum itself saves without a question, allocations signed by their entry.
  await page.locator('[data-s="amount"]').fill('2795.62');
  await page.click('[data-action="save-settlement"]');
  await expectNotice(page, '收付款单已保存', 'ok');
  equal(posts.length, 1, 'one settlement sent');
  equal(posts[0].amount_cents, 279562, 'its amount');
  equal(posts[0].allocations.map((a) => a.amount_cents).sort((a, b) => a - b), [-452, 8814, 271200], 'signed allocations');
  const open = await client.ok('GET', `/api/ar-ap?direction=1&partner_key=C:${customer.id}`);
  equal(open.map((e) => [e.outstanding_cents, e.status]), [[0, 'SETTLED'], [0, 'SETTLED'], [0, 'SETTLED']], 'all settled');
  const statement = await client.ok('GET', `/api/reports/statement?partner_key=C:${customer.id}`);
  equal(statement.closing_cents, 0, 'the statement ends at 0.00');
  equal(await amountOf(page), '0.00', 'the form starts again');

  // A payment beyond the ticked rows is asked about as 预付款; 继续 saves it.
  await page.locator('[data-role="direction"]').selectOption('-1');
  await choosePartner(page, `S:${supplier.id}`, 2);
  for (let i = 0; i < 2; i++) await allocRows(page).nth(i).locator('[data-alloc="pick"]').check();
  equal(await amountOf(page), '501.00', 'the payables summed');
  await page.locator('[data-s="amount"]').fill('510');
  await page.click('[data-action="save-settlement"]');
  equal(await dialogText(page), '多出 9.00 元将记为预付款，继续吗？');
  await answerDialog(page, '继续');
  await expectNotice(page, '收付款单已保存', 'ok');
  equal((await client.ok('GET', '/api/settlements?direction=-1')).map((s) => s.amount_cents), [51000], 'the payment with its advance');
  noPageErrors(ctx);
});

test('收付款: 105 settlements and 105 open entries come 100 rows a page, ticks kept across pages', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { item } = await stocked(client);
  const customer = await client.ok('POST', '/api/customers', { code: 'KH1', name: '华东商贸' });
  const walkIns = await client.ok('POST', '/api/customers', { code: 'KH2', name: '门店散客' });
  const docs = [];
  for (let i = 0; i < 105; i++) docs.push(await post(client, 'SAL_OUT', customer.id, 1000 + i, item.id));
  for (let i = 0; i < 105; i++) {
    await client.ok('POST', '/api/settlements', {
      direction: 1, partner_key: `C:${walkIns.id}`, amount_cents: 500 + i, account_id: 1, method: 'CASH', request_id: `adv-${i}`
    });
  }
  const whole = (await client.ok('GET', '/api/settlements?direction=1')).map((s) => s.settle_no);
  equal(whole.length, 105, 'settlements made');

  const reads = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (r.method() === 'GET' && /^\/api\/(settlements|ar-ap)$/.test(url.pathname)) reads.push(url.pathname + url.search);
  });
  await navigate(page, 'ar-ap', '收付款');
  const settled = page.locator('[data-role="settlements"] tbody tr[data-id]');
  const settlePager = page.locator('[data-role="settle-pager"]');
  const shownNos = () => settled.evaluateAll((rows) => rows.map((r) => r.getAttribute('data-no')));
  await waitUntil(async () => ({ ok: (await settled.count()) === 100, seen: await settled.count() }), '100 settlements drawn');
  ok(reads.includes('/api/settlements?direction=1&limit=101&offset=0'), `a page and one row more asked for: ${reads}`);
  equal(await settlePager.locator('span').textContent(), '第 1–100 行', 'the rows shown');
  equal(await settlePager.locator('button', { hasText: '上一页' }).isDisabled(), true, 'no page before');
  equal(await shownNos(), whole.slice(0, 100), 'the newest 100');
  await settlePager.locator('button', { hasText: '下一页' }).click();
  await waitUntil(async () => ({ ok: (await settled.count()) === 5 }), 'the second page');
  ok(reads.includes('/api/settlements?direction=1&limit=101&offset=100'), 'the second page asked for');
  equal(await settlePager.locator('span').textContent(), '第 101–105 行', 'the rows shown');
  equal(await settlePager.locator('button', { hasText: '下一页' }).isDisabled(), true, 'no page after');
  equal(await shownNos(), whole.slice(100), 'the oldest 5');
  await keepScreenshot(page, 'settle-pages-1280');
  await settlePager.locator('button', { hasText: '上一页' }).click();
  await waitUntil(async () => ({ ok: (await settled.count()) === 100 }), 'back to the first page');

  // The partner's entries: both tables a page at a time.
  await choosePartner(page, `C:${customer.id}`, 100);
  const entries = page.locator('[data-role="entries"] tbody tr[data-id]');
  equal(await entries.count(), 100, '100 entries drawn');
  ok(reads.some((r) => r.startsWith('/api/ar-ap?') && r.endsWith('&limit=101&offset=0')), 'entries asked for a page');
  equal(await page.locator('[data-role="entry-pager"] span').textContent(), '第 1–100 行', 'entry rows shown');
  equal(await page.locator('[data-role="alloc-pager"] span').textContent(), '第 1–100 行', 'allocation rows shown');
  const newest = docs[docs.length - 1];
  const oldest = docs[0];
  const row = (doc) => allocRows(page).filter({ hasText: doc.doc_no });
  await row(newest).locator('[data-alloc="pick"]').check();
  equal(await amountOf(page), '11.04', 'the newest ticked');
  await page.locator('[data-role="alloc-pager"] button', { hasText: '下一页' }).click();
  await waitUntil(async () => ({ ok: (await allocRows(page).count()) === 5 }), 'the second page of entries');
  equal(await entries.count(), 5, 'the entry list turned too');
  equal(await page.locator('[data-role="alloc-pager"] span').textContent(), '第 101–105 行', 'allocation rows shown');
  await row(oldest).locator('[data-alloc="pick"]').check();
  equal(await amountOf(page), '21.04', 'ticked on two pages');
  await page.setViewportSize({ width: 375, height: 812 });
  await keepScreenshot(page, 'settle-pages-375');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator('[data-role="entry-pager"] button', { hasText: '上一页' }).click();
  await waitUntil(async () => ({ ok: (await allocRows(page).count()) === 100 }), 'the first page again');
  equal(await row(newest).locator('[data-alloc="pick"]').isChecked(), true, 'its tick kept');
  equal(await row(newest).locator('[data-alloc="amount"]').isEnabled(), true, 'its share editable');

  const posts = captureBodies(page, 'POST', /^\/api\/settlements$/);
  await page.click('[data-action="save-settlement"]');
  await expectNotice(page, '收付款单已保存', 'ok');
  const open = await client.ok('GET', `/api/ar-ap?direction=1&partner_key=C:${customer.id}`);
  const byDoc = new Map(open.map((e) => [e.doc_no, e.status]));
  equal([byDoc.get(newest.doc_no), byDoc.get(oldest.doc_no), byDoc.get(docs[50].doc_no)], ['SETTLED', 'SETTLED', 'OPEN'],
    'the rows ticked on both pages settled');
  equal(posts[0].allocations.length, 2, 'two allocations sent');
  await expectText(page.locator('[data-role="alloc-pager"] span'), '第 1–100 行', 'the first page after saving');
  noPageErrors(ctx);
});
