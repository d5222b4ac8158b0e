// Document pages through the real server: entering, saving, resending,
// credit warnings, drafts, local drafts, the saved filter, reversal,
// exports and what a viewer sees.
'use strict';

const fs = require('fs');
const { test, equal, ok } = require('../lib/harness');
const {
  INITIAL_PASSWORD, ADMIN_PASSWORD, startServer, prepareAdmin, openPage, signIn, noPageErrors, waitUntil, expectText,
  expectNotice, mountedTitle, navigate, signedInAdmin, dialogText, answerDialog, keepScreenshot, pickItem
} = require('../lib/flow');

const TODAY = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

// Ten items with their default rates, a customer, a supplier, and stock of
// 100 of each in the main warehouse, all through the API.
async function seedTrade(client, options = {}) {
  const items = [];
  const unit = await client.ok('POST', '/api/units', { code: 'JIN4', name: '斤', qty_decimals: 4, status: true });
  const rates = [1300, 900, 0, 600, 1300, 300, 900, 0, 1300, 500];
  for (let i = 0; i < 10; i++) {
    items.push(await client.ok('POST', '/api/items', {
      code: `G${String(i + 1).padStart(2, '0')}`, name: options.itemName && i === 0 ? options.itemName : `商品${i + 1}`,
      unit_id: unit.id, tax_rate_bp: rates[i]
    }));
  }
  const customer = await client.ok('POST', '/api/customers', {
    code: 'C1', name: '上海青柚贸易', credit_limit_cents: options.creditLimitCents || 0
  });
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S1', name: '青柚农场' });
  await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: 1, doc_date: TODAY, partner_id: supplier.id, partner: supplier.name,
    request_id: 'seed-stock', lines: items.map((it) => ({ item_id: it.id, qty: '100', price_cents: 500, tax_rate_bp: 0 }))
  });
  return { items, customer, supplier };
}

async function docCount(client, docType) {
  return (await client.ok('GET', `/api/documents?doc_type=${docType}&page=1`)).total_count;
}

function entry(page) { return page.locator('[data-role="entry"]'); }
function lineRows(page) { return page.locator('[data-role="lines"] tbody tr'); }
function listRows(page) { return page.locator('[data-role="list"] table tbody tr[data-id]'); }

async function fillLine(page, index, { item, qty, price, rate, included }) {
  const row = lineRows(page).nth(index);
  if (item !== undefined) await pickItem(row, item.code, item.id);
  if (qty !== undefined) await row.locator('[data-l="qty"]').fill(qty);
  if (price !== undefined) await row.locator('[data-l="price"]').fill(price);
  if (rate !== undefined) await row.locator('[data-l="rate"]').fill(rate);
  if (included !== undefined) await row.locator('[data-l="included"]').setChecked(included);
}

async function openDocPage(page, key, title) {
  await navigate(page, key, title);
  await waitUntil(async () => ({ ok: await entry(page).locator('[data-role="entry-body"]').isVisible() }), `${key} form ready`);
  await waitUntil(async () => ({ ok: (await page.locator('[data-role="list"] td.state.loading').count()) === 0 }), `${key} list`);
}

// Captures the JSON bodies the page sends to a path.
function captureBodies(page, method, pattern) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === method && pattern.test(new URL(r.url()).pathname)) bodies.push(JSON.parse(r.postData() || 'null'));
  });
  return bodies;
}

// Exact figures the way a bookkeeper works them out: quantity in
// ten-thousandths × price in cents, halves away from zero, tax on cents.
function expectedFigures(lines) {
  const div = (n, d) => (n < 0n ? -((-n + d / 2n) / d) : (n + d / 2n) / d);
  const cents = (t) => BigInt(Math.round(Number(t) * 100));   // the test's inputs have two decimals at most
  let qty = 0n;
  let amount = 0n;
  let tax = 0n;
  let total = 0n;
  for (const l of lines) {
    const q = BigInt(Math.round(Number(l.qty) * 10000));
    const a = div(q * cents(l.price), 10000n);
    const r = cents(l.rate);
    const t = r === 0n ? 0n : l.included ? div(a * r, 10000n + r) : div(a * r, 10000n);
    qty += q;
    amount += a;
    tax += t;
    total += l.included ? a : a + t;
  }
  const yuan = (c) => `${c < 0n ? '-' : ''}${(c < 0n ? -c : c) / 100n}.${String((c < 0n ? -c : c) % 100n).padStart(2, '0')}`;
  const qtyText = `${qty / 10000n}${qty % 10000n ? `.${String(qty % 10000n).padStart(4, '0').replace(/0+$/, '')}` : ''}`;
  return { text: `合计数量 ${qtyText}，金额 ${yuan(amount)}，税额 ${yuan(tax)}，价税合计 ${yuan(total)}`, total };
}

test('sales issue: ten lines with mixed rates, exact totals, body, approval moves stock and receivable', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items, customer } = await seedTrade(client);
  await openDocPage(page, 'sales', '销售出库');

  const lines = [
    { qty: '1.25', price: '10.01', rate: '0', included: false },
    { qty: '1', price: '100.00', rate: '13', included: true },
    { qty: '1', price: '100.00', rate: '13', included: false },
    { qty: '1.5', price: '3.33', rate: '0', included: false },
    { qty: '2', price: '19.99', rate: '9', included: true },
    { qty: '0.3333', price: '7.77', rate: '6', included: false },
    { qty: '12', price: '0.05', rate: '3', included: true },
    { qty: '3.5', price: '1234.56', rate: '13', included: false },
    { qty: '1', price: '0.01', rate: '13', included: true },
    { qty: '7', price: '88.8', rate: '5', included: false }
  ];
  await entry(page).locator('[data-f="partner_id"]').selectOption(String(customer.id));
  for (let i = 0; i < lines.length; i++) {
    if (i > 0) await page.click('[data-action="add-line"]');
    await fillLine(page, i, Object.assign({ item: items[i] }, lines[i]));
  }
  // The issue's figures, line by line.
  const cells = async (i) => lineRows(page).nth(i).locator('[data-l="amount"], [data-l="tax"], [data-l="total"]').allTextContents();
  equal(await cells(0), ['12.51', '0.00', '12.51'], '1.25 × 10.01');
  equal(await cells(1), ['100.00', '11.50', '100.00'], '100.00 at 13 % included');
  equal(await cells(2), ['100.00', '13.00', '113.00'], '100.00 at 13 % excluded');
  equal(await cells(3), ['5.00', '0.00', '5.00'], '1.5 × 3.33');
  const expected = expectedFigures(lines);
  await expectText(entry(page).locator('[data-role="totals"]'), expected.text, 'totals line');
  await keepScreenshot(page, 'sales-ten-lines-1280');

  const posts = captureBodies(page, 'POST', /^\/api\/documents$/);
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^已保存并审核：\S+$/, 'ok');
  const body = posts[0];
  equal(body.lines.map((l) => typeof l.qty), Array(10).fill('string'), 'quantities travel as text');
  equal(body.lines.map((l) => [l.qty, l.price_cents, l.tax_rate_bp, l.price_includes_tax]).slice(0, 4),
    [['1.25', 1001, 0, false], ['1', 10000, 1300, true], ['1', 10000, 1300, false], ['1.5', 333, 0, false]], 'lines sent');
  equal([body.doc_type, body.save_as_draft, body.confirm_credit, body.partner_id, body.partner, body.doc_date],
    ['SAL_OUT', false, false, customer.id, customer.name, TODAY], 'header sent');
  ok(typeof body.request_id === 'string' && body.request_id.length >= 16, 'request id sent');

  // Posted: stock down, the receivable is what the customer owes.
  const balances = await client.ok('GET', '/api/stock/balances');
  equal(balances.find((b) => b.item_code === 'G01').qty, '98.75', 'stock of the first item');
  const receivables = await client.ok('GET', '/api/ar-ap?direction=1');
  equal(receivables.map((e) => e.amount_cents), [Number(expected.total)], 'receivable at the tax-inclusive total');
  await waitUntil(async () => ({ ok: (await listRows(page).count()) === 1 }), 'listed');
  const row = await listRows(page).first().locator('td').allTextContents();
  equal([row[3], row[4], row[5], row[7]], [customer.name, '未指定', expected.text.match(/合计数量 (\S+)，/)[1], '已审核'],
    'list row');
  ok(await entry(page).locator('[data-l="qty"]').first().inputValue() === '', 'the form starts afresh, no quantity before an item');
  equal(await lineRows(page).count(), 1, 'one new line');
  noPageErrors(ctx);
});

test('a save whose answer is lost: 重试 stores one document; an edit after a lost answer is reported', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items, customer } = await seedTrade(client);
  await openDocPage(page, 'sales', '销售出库');
  const before = await docCount(client, 'SAL_OUT');

  // The server stores the save, the answer never reaches the page.
  let cut = 1;
  await page.route('**/api/documents', async (route) => {
    if (route.request().method() === 'POST' && cut > 0) {
      cut -= 1;
      await route.fetch();
      return route.abort('connectionreset');
    }
    return route.continue();
  });
  await entry(page).locator('[data-f="partner_id"]').selectOption(String(customer.id));
  await fillLine(page, 0, { item: items[0], qty: '2', price: '10.00' });
  const posts = captureBodies(page, 'POST', /^\/api\/documents$/);
  await page.click('[data-action="save-approve"]');
  const question = await dialogText(page);
  ok(question.endsWith('是否重试本次提交？'), `question: ${question}`);
  await answerDialog(page, '重试');
  await expectNotice(page, /^已保存并审核：/, 'ok');
  equal(await docCount(client, 'SAL_OUT'), before + 1, 'exactly one more document');
  equal(posts.length, 2, 'sent twice');
  equal(posts[0], posts[1], 'the very same body, the same request id');

  // Lost again, the retry refused; the form is then changed and saved: the
  // server returns the first document, and the page says so.
  cut = 1;
  await entry(page).locator('[data-f="partner_id"]').selectOption(String(customer.id));
  await fillLine(page, 0, { item: items[1], qty: '3', price: '5.00' });
  await page.click('[data-action="save-approve"]');
  await dialogText(page);
  await answerDialog(page, '取消');
  await expectNotice(page, '网络连接失败，已取消提交', 'error');
  await fillLine(page, 0, { qty: '4' });
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^该单已按先前的提交保存为 \S+（已审核），本次修改未写入，请在列表中核对$/, 'error');
  equal(await docCount(client, 'SAL_OUT'), before + 2, 'the lost save, stored once');
  equal(await lineRows(page).nth(0).locator('[data-l="qty"]').inputValue(), '4', 'the form keeps the change');
  // A new save of the changed form is a new document.
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^已保存并审核：/, 'ok');
  equal(await docCount(client, 'SAL_OUT'), before + 3, 'the changed form saved as its own document');
  noPageErrors(ctx);
});

test('credit warning: cancelled keeps the form, confirmed saves with the same request id', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items, customer } = await seedTrade(client, { creditLimitCents: 10000 });
  await openDocPage(page, 'sales', '销售出库');
  await entry(page).locator('[data-f="partner_id"]').selectOption(String(customer.id));
  await fillLine(page, 0, { item: items[0], qty: '3', price: '50.00' });
  const posts = captureBodies(page, 'POST', /^\/api\/documents$/);

  await page.click('[data-action="save-approve"]');
  const warning = await dialogText(page);
  ok(/^超出客户信用额度：.*。仍要继续审核吗？$/.test(warning), `warning: ${warning}`);
  equal(await page.locator('.confirm-actions button').allTextContents(), ['取消', '继续出库'], 'buttons');
  await answerDialog(page, '取消');
  equal(await lineRows(page).nth(0).locator('[data-l="qty"]').inputValue(), '3', 'form kept');
  equal(await docCount(client, 'SAL_OUT'), 0, 'nothing saved');

  await page.click('[data-action="save-approve"]');
  await dialogText(page);
  await answerDialog(page, '继续出库');
  await expectNotice(page, /^已保存并审核：/, 'ok');
  equal(posts.map((b) => b.confirm_credit), [false, false, true], 'the resubmission confirms');
  equal(new Set(posts.map((b) => b.request_id)).size, 1, 'one request id for the form');
  equal(await docCount(client, 'SAL_OUT'), 1, 'saved once');
  noPageErrors(ctx);
});

test('draft: saved, edited, approved with the version of the edit, reversed', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items, customer } = await seedTrade(client);
  await openDocPage(page, 'sales', '销售出库');
  await entry(page).locator('[data-f="partner_id"]').selectOption(String(customer.id));
  await fillLine(page, 0, { item: items[0], qty: '2', price: '10.00' });
  await page.click('[data-action="save-draft"]');
  await expectNotice(page, /^已存为草稿：(\S+)$/, 'ok');
  const docNo = (await page.locator('#notice').textContent()).replace('已存为草稿：', '');
  await waitUntil(async () => ({ ok: (await listRows(page).count()) === 1 }), 'draft listed');
  const buttons = await listRows(page).first().locator('td.actions button').allTextContents();
  equal(buttons.filter((b) => !['打印', '导出 PDF'].includes(b)), ['CSV', 'Excel', '审核', '编辑', '删除'], 'draft buttons');
  equal(await listRows(page).first().locator('td').nth(7).textContent(), '草稿');

  const stored = (await client.ok('GET', '/api/documents?doc_type=SAL_OUT&page=1')).rows[0];
  await listRows(page).first().locator('[data-row="edit"]').click();
  await expectNotice(page, `正在编辑草稿 ${docNo}`, 'ok');
  ok(await page.locator('[data-action="cancel-edit"]').isVisible(), '取消编辑 shown');
  equal(await lineRows(page).nth(0).locator('[data-l="qty"]').inputValue(), '2', 'stored line in the form');
  await fillLine(page, 0, { qty: '2.5' });
  const puts = captureBodies(page, 'PUT', /^\/api\/documents\/\d+$/);
  const approvals = captureBodies(page, 'POST', /^\/api\/documents\/\d+\/approve$/);
  const putAnswer = page.waitForResponse((r) => r.request().method() === 'PUT');
  await page.click('[data-action="save-approve"]');
  const putVersion = (await (await putAnswer).json()).version;
  await expectNotice(page, '已保存并审核', 'ok');
  equal(puts[0].version, stored.version, 'PUT with the version read');
  ok(putVersion !== stored.version, 'the PUT gave a new version');
  equal(puts[0].lines[0].qty, '2.5', 'edited quantity');
  equal(approvals, [{ version: putVersion }], 'approve with the version the PUT returned');
  ok(await page.locator('[data-action="cancel-edit"]').isHidden(), 'back to a new document');
  await waitUntil(async () => ({ ok: (await listRows(page).first().locator('td').nth(7).textContent()) === '已审核' }), 'approved');
  equal((await client.ok('GET', '/api/stock/balances')).find((b) => b.item_code === 'G01').qty, '97.5', 'stock moved');

  await listRows(page).first().locator('[data-row="reverse"]').click();
  equal(await dialogText(page), '反审核会生成反向库存流水，确认继续？');
  await answerDialog(page, '确定');
  await expectNotice(page, '已反审核', 'ok');
  await waitUntil(async () => ({ ok: (await listRows(page).first().locator('td').nth(7).textContent()) === '已作废' }), 'voided');
  equal((await client.ok('GET', '/api/stock/balances')).find((b) => b.item_code === 'G01').qty, '100', 'stock back');
  noPageErrors(ctx);
});

test('an approval without an answer is not sent again; the list is read at once', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items, customer } = await seedTrade(client);
  await client.ok('POST', '/api/documents', {
    doc_type: 'SAL_OUT', warehouse_id: 1, doc_date: TODAY, partner_id: customer.id, partner: customer.name,
    save_as_draft: true, request_id: 'd1', lines: [{ item_id: items[0].id, qty: '1', price_cents: 100, tax_rate_bp: 0 }]
  });
  await openDocPage(page, 'sales', '销售出库');
  let approvals = 0;
  await page.route('**/api/documents/*/approve', async (route) => {
    approvals += 1;
    await route.fetch();                    // the server approves ...
    return route.abort('connectionreset');  // ... the answer is lost
  });
  const reads = [];
  page.on('request', (r) => { if (r.method() === 'GET' && new URL(r.url()).pathname === '/api/documents') reads.push(r.url()); });
  await listRows(page).first().locator('[data-row="approve"]').click();
  await answerDialog(page, '确定');
  const unsure = await dialogText(page);
  ok(unsure.includes('无法确认本次提交是否已保存'), `no resend offered: ${unsure}`);
  await answerDialog(page, '知道了');
  await expectNotice(page, /无法确认本次提交是否已保存/, 'error');
  await waitUntil(async () => ({ ok: (await listRows(page).first().locator('td').nth(7).textContent()) === '已审核' }),
    'the list read again shows it landed');
  equal(approvals, 1, 'sent once');
  ok(reads.length >= 1, 'the list was read again');
  noPageErrors(ctx);
});

test('local draft restored after a reload; the saved filter after a reload', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items, customer } = await seedTrade(client);
  await openDocPage(page, 'sales', '销售出库');
  // The filter of the kind survives a reload; a bad amount is refused.
  const list = page.locator('[data-role="list"]');
  await list.locator('[name="keyword"]').fill('青柚');
  await list.locator('[name="status"]').selectOption('approved');
  await list.locator('[data-list="amount"]').click();
  equal(await list.locator('[data-list="amount"]').textContent(), '收起金额');
  await list.locator('[name="amount_min"]').fill('12.345');
  await list.locator('button[type="submit"]').click();
  await expectNotice(page, '金额最多两位小数，请检查金额区间', 'error');
  await list.locator('[name="amount_min"]').fill('10.5');
  await list.locator('button[type="submit"]').click();
  await waitUntil(async () => ({ ok: (await page.evaluate(() => localStorage.getItem('mv.docFilter.SAL_OUT') || '')).includes('10.5') }),
    'filter stored');
  await page.reload();
  await waitUntil(async () => ({ ok: (await list.locator('[name="keyword"]').count()) === 1 }), 'list again');
  equal([await list.locator('[name="keyword"]').inputValue(), await list.locator('[name="status"]').inputValue(),
    await list.locator('[name="amount_min"]').inputValue(), await list.locator('[data-role="doc-amounts"]').isVisible()],
  ['青柚', 'approved', '10.5', true], 'filter after the reload');
  await expectText(list.locator('[data-role="doc-summary"]'), '共 0 张，合计金额 0.00 元', 'summary');
  await list.locator('[data-list="reset"]').click();
  equal([await list.locator('[name="keyword"]').inputValue(), await list.locator('[name="date_to"]').inputValue(),
    await list.locator('[name="date_from"]').inputValue()], ['', TODAY, `${TODAY.slice(0, 8)}01`], 'reset to this month');

  // A form left unsaved comes back after a reload.
  await entry(page).locator('[data-f="partner_id"]').selectOption(String(customer.id));
  await fillLine(page, 0, { item: items[2], qty: '1.50', price: '8.8', rate: '6', included: true });
  await entry(page).locator('[data-f="remark"]').fill('下午送货');

  // Leaving asks, and writes the draft.
  await page.click('#nav [data-group-toggle="stock"]');
  await page.click('#nav button[data-key="other-in"]');
  equal(await dialogText(page), '当前单据还有未保存的内容，离开后这些内容会丢失。');
  await answerDialog(page, '离开');
  await expectText(await mountedTitle(page), '其他入库');
  ok(await page.evaluate(() => !!localStorage.getItem('mirvel.draft.v1.SAL_OUT')), 'draft stored');

  await page.goto(page.url().replace(/#.*$/, '#/sales'));
  await page.reload();
  const offer = await dialogText(page);
  ok(/^发现「销售出库」未提交的本地草稿（保存于 \d\d-\d\d \d\d:\d\d），是否恢复？$/.test(offer), `offer: ${offer}`);
  await answerDialog(page, '恢复');
  await expectNotice(page, '已恢复本地草稿，可继续填写', 'ok');
  const row = lineRows(page).nth(0);
  equal([await row.locator('[data-l="item"]').inputValue(), await row.locator('[data-l="qty"]').inputValue(),
    await row.locator('[data-l="price"]').inputValue(), await row.locator('[data-l="rate"]').inputValue(),
    await row.locator('[data-l="included"]').isChecked()], [String(items[2].id), '1.5', '8.80', '6', true], 'line restored');
  equal(await entry(page).locator('[data-f="partner_id"]').inputValue(), String(customer.id), 'customer restored');
  equal(await entry(page).locator('[data-f="remark"]').inputValue(), '下午送货', 'remark restored');

  noPageErrors(ctx);
});

test('orders: 1.5 of 3 converted (部分转出), then the rest (已转出库); another closed', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items, customer } = await seedTrade(client);
  await openDocPage(page, 'sales-orders', '销售订单');
  equal(await page.locator('[data-role="lines"] thead th').allTextContents(), ['商品', '数量', '单价（元）', '金额（元）', ''],
    'order line headings');
  await entry(page).locator('[data-f="partner_id"]').selectOption(String(customer.id));
  await fillLine(page, 0, { item: items[0], qty: '3', price: '12.50' });
  equal(await lineRows(page).nth(0).locator('[data-l="amount"]').textContent(), '37.50', 'order line amount');
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^订单已确认：\S+$/, 'ok');
  const state = async () => listRows(page).first().locator('td').nth(7).textContent();
  await waitUntil(async () => ({ ok: (await state()) === '已确认', seen: await state() }), 'confirmed');

  const converts = captureBodies(page, 'POST', /^\/api\/documents\/\d+\/convert$/);
  await listRows(page).first().locator('[data-row="convert"]').click();
  const card = page.locator('[data-role="convert"]');
  await card.waitFor();
  equal(await card.locator('tbody td').allTextContents().then((t) => t.slice(1, 4)), ['3', '0', '3'], 'order, converted, left');
  equal(await card.locator('[data-c="qty"]').inputValue(), '3', 'prefilled with what is left');
  await card.locator('[data-c="qty"]').fill('1.5');
  await keepScreenshot(page, 'convert-card-1280');
  await card.locator('[data-action="convert-submit"]').click();
  await expectNotice(page, /^已生成销售出库单：\S+$/, 'ok');
  await waitUntil(async () => ({ ok: (await state()) === '部分转出', seen: await state() }), 'partly converted');
  equal(converts[0].lines, [{ order_line_id: converts[0].lines[0].order_line_id, qty: '1.5' }], 'no price when unchanged');
  ok(typeof converts[0].request_id === 'string' && converts[0].request_id.length >= 16, 'conversion request id');
  equal(await listRows(page).first().locator('td.actions button').allTextContents().then((b) => b.filter((x) => !['打印', '导出 PDF'].includes(x))),
    ['转出库', '关闭'], 'a partly converted order still converts and closes');

  await listRows(page).first().locator('[data-row="convert"]').click();
  await waitUntil(async () => ({ ok: (await card.locator('[data-c="qty"]').inputValue()) === '1.5' }), 'the rest prefilled');
  await card.locator('[data-c="price"]').fill('13.00');
  await card.locator('[data-action="convert-submit"]').click();
  await expectNotice(page, /^已生成销售出库单：/, 'ok');
  await waitUntil(async () => ({ ok: (await state()) === '已转出库', seen: await state() }), 'converted');
  equal(converts[1].lines[0].price_cents, 1300, 'a changed price is sent');
  equal((await client.ok('GET', '/api/stock/balances')).find((b) => b.item_code === 'G01').qty, '97', 'stock issued by conversions');

  // A second order, closed.
  await entry(page).locator('[data-f="partner_id"]').selectOption(String(customer.id));
  await fillLine(page, 0, { item: items[1], qty: '2', price: '1.00' });
  await page.click('[data-action="save-approve"]');
  await expectNotice(page, /^订单已确认：/, 'ok');
  await waitUntil(async () => ({ ok: (await listRows(page).count()) === 2 }), 'two orders');
  await listRows(page).first().locator('[data-row="close"]').click();
  equal(await dialogText(page), '关闭后订单不能再转出库，确认？');
  await answerDialog(page, '确定');
  await expectNotice(page, '订单已关闭', 'ok');
  await waitUntil(async () => ({ ok: (await state()) === '已关闭', seen: await state() }), 'closed');
  noPageErrors(ctx);
});

test('receivables: settled by allocation and by 核销, one reversed, the outstanding amount back', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items, customer } = await seedTrade(client);
  for (const [rid, price] of [['s1', 10000], ['s2', 2550]]) {
    await client.ok('POST', '/api/documents', {
      doc_type: 'SAL_OUT', warehouse_id: 1, doc_date: TODAY, partner_id: customer.id, partner: customer.name,
      request_id: rid, lines: [{ item_id: items[2].id, qty: '1', price_cents: price, tax_rate_bp: 0 }]
    });
  }
  await page.click('#nav [data-group-toggle="finance"]');
  await page.click('#nav button[data-key="ar-ap"]');
  await expectText(await mountedTitle(page), '收付款');
  const partner = page.locator('[data-s="partner"]');
  await waitUntil(async () => ({ ok: (await partner.locator('option').count()) > 1 }), 'partners');
  await partner.selectOption(`C:${customer.id}`);
  const entries = page.locator('[data-role="entries"] tbody tr[data-id]');
  await waitUntil(async () => ({ ok: (await entries.count()) === 2 }), 'two open entries');
  const outstanding = async () => (await entries.evaluateAll((rows) => rows.map((r) => r.children[6].textContent))).sort();
  equal(await outstanding(), ['100.00', '25.50'], 'outstanding before');

  // Refused before sending: allocations above the amount (金额 follows the
  // ticked rows until it is typed over).
  const alloc = page.locator('[data-role="allocations"] tbody tr');
  const first = alloc.filter({ hasText: '100.00' });
  await first.locator('[data-alloc="pick"]').check();
  await first.locator('[data-alloc="amount"]').fill('40');
  equal(await page.locator('[data-s="amount"]').inputValue(), '40.00', 'the amount follows the ticked row');
  await page.locator('[data-s="amount"]').fill('30');
  await page.click('[data-action="save-settlement"]');
  equal(await dialogText(page), '分摊合计不能超过收付款金额');
  await answerDialog(page, '知道了');
  const posts = captureBodies(page, 'POST', /^\/api\/settlements$/);
  await first.locator('[data-alloc="amount"]').fill('30');
  await page.click('[data-action="save-settlement"]');
  await expectNotice(page, '收付款单已保存', 'ok');
  equal([posts[0].amount_cents, posts[0].allocations.length, posts[0].allocations[0].amount_cents, posts[0].partner_key],
    [3000, 1, 3000, `C:${customer.id}`], 'settlement sent');
  ok(posts[0].request_id.length >= 16, 'settlement request id');
  await waitUntil(async () => ({ ok: JSON.stringify(await outstanding()) === '["25.50","70.00"]' }), 'allocated');

  // 核销 of the other entry, prefilled with what is open.
  await entries.filter({ hasText: '25.50' }).first().locator('[data-action="quick-settle"]').click();
  equal(await page.locator('.confirm-input').inputValue(), '25.50', 'prefilled');
  await answerDialog(page, '确定');
  await waitUntil(async () => ({ ok: JSON.stringify(await outstanding()) === '["0.00","70.00"]', seen: await outstanding() }), 'settled');

  // Reverse the first settlement: its money goes back to the entry.
  const settlements = page.locator('[data-role="settlements"] tbody tr[data-id]');
  await waitUntil(async () => ({ ok: (await settlements.count()) === 2 }), 'two settlements');
  const firstSettlement = settlements.filter({ hasText: '30.00' }).first();
  const no = await firstSettlement.getAttribute('data-no');
  await firstSettlement.locator('[data-action="reverse-settlement"]').click();
  equal(await dialogText(page), `撤销收付款 ${no}？`);
  await answerDialog(page, '确定');
  await waitUntil(async () => ({ ok: JSON.stringify(await outstanding()) === '["0.00","100.00"]', seen: await outstanding() }), 'back');
  await waitUntil(async () => ({ ok: (await settlements.count()) === 3 }), 'the reversing record listed');
  const reversal = settlements.filter({ hasText: '-30.00' });
  equal(await reversal.locator('button').count(), 0, 'a reversing record offers no 撤销');
  await keepScreenshot(page, 'ar-ap-settled-1280');
  noPageErrors(ctx);
});

test('viewer: lists and exports without write buttons; a refused and a good CSV export', async (ctx) => {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const client = await prepareAdmin(server);
  const markup = '<img src=x onerror="window.__xss=1">';
  const { items, customer } = await seedTrade(client, { itemName: markup });
  await client.ok('POST', '/api/documents', {
    doc_type: 'SAL_OUT', warehouse_id: 1, doc_date: TODAY, partner_id: customer.id, partner: customer.name,
    request_id: 'v1', lines: [{ item_id: items[0].id, qty: '1', price_cents: 1234, tax_rate_bp: 0 }]
  });
  await client.ok('POST', '/api/users', { username: 'viewer1', display_name: '只读', role: 'viewer', active: true, password: 'Viewer-Pass-1' });

  // The administrator sees the item's name as text in every pick list.
  const admin = await openPage(ctx);
  await admin.goto(`${server.base}/#/sales`);
  await signIn(admin, 'admin', ADMIN_PASSWORD);
  await waitUntil(async () => ({ ok: await entry(admin).locator('[data-role="entry-body"]').isVisible() }), 'form');
  await lineRows(admin).first().locator('[data-item-text]').fill('G01');
  await waitUntil(async () => ({ ok: (await admin.locator('.item-menu .item-option').count()) === 1 }), 'the match listed');
  const options = await admin.locator('.item-menu .item-option span').first().allTextContents();
  ok(options.includes(`G01 ${markup}`), `markup as match text: ${options[0]}`);
  equal(await admin.locator('main img').count(), 0, 'no element from user text');
  equal(await admin.evaluate(() => window.__xss), undefined, 'no script from user text');

  const page = await openPage(ctx);
  await page.goto(`${server.base}/#/sales`);
  await signIn(page, 'viewer1', 'Viewer-Pass-1');
  await expectText(await mountedTitle(page), '销售出库');
  await waitUntil(async () => ({ ok: (await listRows(page).count()) === 1 }), 'listed for the viewer');
  equal(await page.locator('[data-role="entry"]').count(), 0, 'no entry card');
  const buttons = await listRows(page).first().locator('td.actions button').allTextContents();
  equal(buttons.filter((b) => !['打印', '导出 PDF'].includes(b)), ['CSV', 'Excel'], 'viewer row buttons');

  const download = page.waitForEvent('download');
  await listRows(page).first().locator('[data-row="csv"]').click();
  const saved = fs.readFileSync(await (await download).path());
  equal([...saved.slice(0, 3)], [0xef, 0xbb, 0xbf], 'byte-order mark');
  ok(saved.slice(3, 6).toString('hex') !== 'efbbbf', 'exactly one byte-order mark');
  ok(saved.toString('utf8').includes('上海青柚贸易'), 'the document in the file');
  await expectNotice(page, '已导出 CSV', 'ok');

  await page.route('**/api/documents/*/export?format=xlsx', (route) => route.fulfill({
    status: 403, contentType: 'application/json; charset=utf-8',
    body: JSON.stringify({ code: 'FORBIDDEN', message: '没有权限执行该操作: document.read' })
  }));
  await listRows(page).first().locator('[data-row="xlsx"]').click();
  await expectNotice(page, '没有权限执行该操作: document.read', 'error');

  for (const [key, title] of [['sales-orders', '销售订单'], ['cost-adjust', '成本调整单']]) {
    await navigate(page, key, title);
    equal(await page.locator('[data-role="entry"], [data-row="approve"], [data-row="edit"], [data-row="delete"], ' +
      '[data-row="reverse"], [data-row="confirm"], [data-row="close"], [data-row="convert"]').count(), 0, `${key}: read only`);
  }
  await navigate(page, 'ar-ap', '收付款');
  await waitUntil(async () => ({ ok: (await page.locator('[data-role="settlements"] td').count()) > 0 }), 'settlements card');
  equal(await page.locator('[data-action="save-settlement"], [data-action="quick-settle"], [data-action="reverse-settlement"]')
    .count(), 0, 'no settlement writes');
  noPageErrors(ctx);
});

test('cost adjustments: lines by warehouse and reason; without cost.adjust drafts only', async (ctx) => {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const client = await prepareAdmin(server);
  const { items } = await seedTrade(client);
  await client.ok('POST', '/api/users', { username: 'op1', display_name: '操作', role: 'operator', active: true, password: 'Operator-Pass-1' });
  const page = await openPage(ctx);
  await page.goto(`${server.base}/#/cost-adjust`);
  await signIn(page, 'op1', 'Operator-Pass-1');
  await expectText(await mountedTitle(page), '成本调整单');
  await waitUntil(async () => ({ ok: await entry(page).locator('[data-role="entry-body"]').isVisible() }), 'form');
  ok(await page.locator('[data-action="save-approve"]').isHidden(), 'no 保存并审核 without cost.adjust');
  equal(await page.locator('[data-role="lines"] thead th').allTextContents(), ['商品', '仓库', '调整金额（元）', '调整原因', '']);
  const row = lineRows(page).first();
  await pickItem(row, items[3].code, items[3].id);
  await row.locator('[data-l="adjust"]').fill('0.00');
  await page.click('[data-action="save-draft"]');
  await expectNotice(page, '请检查明细行的商品、仓库与调整金额', 'error');
  await row.locator('[data-l="adjust"]').fill('-12.345');
  await page.click('[data-action="save-draft"]');
  await expectNotice(page, '请填写调整原因', 'error');
  await row.locator('[data-l="reason"]').fill('盘点后修正');
  const posts = captureBodies(page, 'POST', /^\/api\/documents$/);
  await page.click('[data-action="save-draft"]');
  await expectNotice(page, /^已存为草稿：/, 'ok');
  equal(posts[0].lines, [{ item_id: items[3].id, qty: '0', price_cents: 0, warehouse_id: 1, adjust_cents: -1235,
    adjust_reason: '盘点后修正' }], 'cost-adjustment line, half away from zero');
  await waitUntil(async () => ({ ok: (await listRows(page).count()) === 1 }), 'listed');
  const buttons = await listRows(page).first().locator('td.actions button').allTextContents();
  equal(buttons.filter((b) => !['打印', '导出 PDF'].includes(b)), ['CSV', 'Excel', '编辑'], 'draft buttons without cost.adjust');
  equal(await listRows(page).first().locator('td').nth(4).textContent(), '—', 'no quantity on cost adjustments');
  noPageErrors(ctx);
});

test('every document page at 1280 and 375 px: usable, nothing scrolls sideways', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await seedTrade(client);
  const pages = [['purchase', '采购入库'], ['purchase-return', '采购退货'], ['purchase-orders', '采购订单'],
    ['sales', '销售出库'], ['sales-return', '销售退货'], ['sales-orders', '销售订单'], ['other-in', '其他入库'],
    ['other-out', '其他出库'], ['transfer', '库存调拨'], ['stocktake', '库存盘点'], ['cost-adjust', '成本调整单'],
    ['ar-ap', '收付款']];
  for (const width of [1280, 375]) {
    await page.setViewportSize({ width, height: width === 1280 ? 800 : 740 });
    for (const [key, title] of pages) {
      await page.goto(page.url().replace(/#.*$/, `#/${key}`));
      await expectText(await mountedTitle(page), title, `${key} at ${width}`);
      await waitUntil(async () => ({ ok: (await page.locator('main .state.loading').count()) === 0 }), `${key} loaded`);
      const sideways = await page.evaluate(() => {
        const main = document.getElementById('main');
        return { doc: document.documentElement.scrollWidth, main: main.scrollWidth - main.clientWidth };
      });
      equal(sideways, { doc: width, main: 0 }, `${key} at ${width}: only tables scroll, inside their card`);
      if (key !== 'ar-ap') {
        const form = await page.locator('[data-role="entry"] .doc-head .field:not([hidden])').evaluateAll((els) =>
          new Set(els.map((e) => Math.round(e.getBoundingClientRect().left))).size);
        // (the cost adjustment shows only its date beside the remark)
        ok(width === 1280 ? form > 1 || key === 'cost-adjust' : form === 1, `${key} at ${width}: form columns ${form}`);
      }
      await keepScreenshot(page, `page-${key}-${width}`);
    }
  }
  noPageErrors(ctx);
});

test('document rows: 打印 prints the document, 导出 PDF in a browser says where it works', async (ctx) => {
  const server = await startServer(ctx, { adminPassword: INITIAL_PASSWORD });
  const client = await prepareAdmin(server);
  const { items, customer } = await seedTrade(client);
  const saved = await client.ok('POST', '/api/documents', {
    doc_type: 'SAL_OUT', warehouse_id: 1, doc_date: TODAY, partner_id: customer.id, partner: customer.name,
    request_id: 'p1', lines: [{ item_id: items[0].id, qty: '2', price_cents: 1250, tax_rate_bp: 0 }]
  });
  const page = await openPage(ctx, () => { window.__printCalls = 0; window.print = () => { window.__printCalls += 1; }; });
  await page.goto(`${server.base}/#/sales`);
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await waitUntil(async () => ({ ok: (await listRows(page).count()) === 1 }), 'listed');
  const renders = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/print/render') renders.push(new URL(r.url()).search); });
  await listRows(page).first().locator('[data-row="print"]').click();
  await waitUntil(async () => ({ ok: (await page.evaluate(() => window.__printCalls)) === 1 }), 'printed once');
  equal(renders, [`?target_type=DOC&target_key=SAL_OUT&doc_id=${saved.id}`], 'the document\'s print model');
  ok((await page.locator('.print-view').textContent()).includes(saved.doc_no), 'the sheet holds the document');
  await listRows(page).first().locator('[data-row="pdf"]').click();
  await expectNotice(page, /仅在桌面版可用/, 'error');
  noPageErrors(ctx);
});

test('a draft whose item was deleted since shows the item by code and name, with its unit', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const { items, customer } = await seedTrade(client);
  await client.ok('POST', '/api/documents', {
    doc_type: 'SAL_OUT', warehouse_id: 1, doc_date: TODAY, partner_id: customer.id, partner: customer.name,
    save_as_draft: true, request_id: 'draft-of-gone',
    lines: [{ item_id: items[0].id, qty: '2', price_cents: 1000 }, { item_id: items[1].id, qty: '1', price_cents: 800 }]
  });
  await client.ok('DELETE', `/api/items/${items[0].id}`);
  await openDocPage(page, 'sales', '销售出库');
  await waitUntil(async () => ({ ok: (await listRows(page).count()) === 1 }), 'draft listed');
  await listRows(page).first().locator('[data-row="edit"]').click();
  const first = lineRows(page).nth(0);
  await waitUntil(async () => ({ ok: (await first.locator('[data-l="unit"]').textContent()) === '斤' }), 'unit shown');
  equal(await first.locator('[data-item-text]').inputValue(), 'G01 商品1', 'the deleted item by code and name');
  equal(await lineRows(page).nth(1).locator('[data-item-text]').inputValue(), 'G02 商品2', 'a live item as before');
  noPageErrors(ctx);
});
