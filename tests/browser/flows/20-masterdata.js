// Master-data pages: create, edit, filter, delete, import and export.
'use strict';

const fs = require('fs');
const { test, equal, ok } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectText, expectNotice, mountedTitle, navigate, signedInAdmin, formField,
  tableRow, rowCells, dialogText, answerDialog, saveForm
} = require('../lib/flow');

test('customers: create, validate, edit, escape and delete', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await navigate(page, 'customer', '客户');
  await expectText(page.locator('main table td.empty'), '暂无数据，点击「新增」开始');

  await page.click('[data-action="create"]');
  await saveForm(page);
  await expectNotice(page, '编码不能为空', 'error');

  await formField(page, 'code').fill('C001');
  await formField(page, 'name').fill('上海青柚贸易');
  await formField(page, 'credit_limit_cents').fill('5000');
  await formField(page, 'phone').fill('021-5555');
  await saveForm(page);
  await expectText(tableRow(page, 'C001').locator('td').nth(5), '5000.00', 'credit limit in yuan');
  ok(await page.locator('[data-role="form-card"]').isHidden(), 'form hidden after save');
  let stored = (await client.ok('GET', '/api/customers')).find((c) => c.code === 'C001');
  equal([stored.name, stored.credit_limit_cents, stored.phone, stored.status], ['上海青柚贸易', 500000, '021-5555', true]);

  await tableRow(page, 'C001').locator('[data-action="edit"]').click();
  equal(await formField(page, 'credit_limit_cents').inputValue(), '5000', 'form shows yuan');
  await formField(page, 'name').fill('上海青柚贸易有限公司');
  await formField(page, 'credit_limit_cents').fill('12.34');
  await formField(page, 'status').uncheck();
  await saveForm(page);
  await expectText(tableRow(page, 'C001').locator('td').nth(1), '上海青柚贸易有限公司');
  equal((await rowCells(page, 'C001')).slice(5, 7), ['12.34', '否'], 'credit and status cells');
  stored = (await client.ok('GET', '/api/customers')).find((c) => c.code === 'C001');
  equal([stored.credit_limit_cents, stored.status, stored.phone], [1234, false, '021-5555'], 'stored after edit');

  // A negative limit is refused before anything is sent.
  await tableRow(page, 'C001').locator('[data-action="edit"]').click();
  await formField(page, 'credit_limit_cents').fill('-1');
  await saveForm(page);
  await expectNotice(page, '信用额度（元）不能小于 0', 'error');
  await page.click('[data-action="cancel"]');

  // A duplicate code: the server's message, the form stays open.
  await page.click('[data-action="create"]');
  await formField(page, 'code').fill('C001');
  await formField(page, 'name').fill('重复');
  await saveForm(page);
  await expectNotice(page, /编码已存在/, 'error');
  ok(await page.locator('[data-role="form-card"]').isVisible(), 'form stays open');

  const markup = '<img src=x onerror="window.__xss=1">&amp;';
  await formField(page, 'code').fill('C002');
  await formField(page, 'name').fill(markup);
  await saveForm(page);
  await expectText(tableRow(page, 'C002').locator('td').nth(1), markup, 'markup shown as text');
  equal(await page.locator('main table img').count(), 0, 'no element from user text');
  equal(await page.evaluate(() => window.__xss), undefined, 'no script from user text');

  await tableRow(page, 'C002').locator('[data-action="delete"]').click();
  equal(await dialogText(page), '确认删除这条记录？');
  await answerDialog(page, '取消');
  equal(await tableRow(page, 'C002').count(), 1, 'kept after cancel');
  await tableRow(page, 'C002').locator('[data-action="delete"]').click();
  await answerDialog(page, '确定');
  await waitUntil(async () => ({ ok: (await tableRow(page, 'C002').count()) === 0 }), 'row removed');
  equal((await client.ok('GET', '/api/customers')).map((c) => c.code), ['C001'], 'stored customers');
  noPageErrors(ctx);
});

test('items: barcodes, tax in percent, filter by text and category, delete', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const fruit = await client.ok('POST', '/api/item-categories', { name: '水果' });
  await page.reload();
  await expectText(await mountedTitle(page), '商品');

  await page.click('[data-action="create"]');
  await formField(page, 'code').fill('I001');
  await formField(page, 'name').fill('青柚 500g');
  await formField(page, 'tax_rate_bp').fill('13');
  await formField(page, 'category_id').selectOption(String(fruit.id));
  await page.locator('.barcode-row [data-barcode]').first().fill('6900000000011');
  await page.click('[data-barcode-action="add"]');
  await page.locator('.barcode-row [data-barcode]').nth(1).fill('6900000000028');
  await page.locator('.barcode-row input[type="radio"]').nth(1).check();
  await saveForm(page);
  await waitUntil(async () => ({ ok: (await tableRow(page, 'I001').count()) === 1 }), 'item listed');
  equal(await rowCells(page, 'I001'), ['I001', '青柚 500g', '', '水果', '6900000000028', '件', '13.00%', '是', '编辑删除']);
  let stored = (await client.ok('GET', '/api/items')).find((i) => i.code === 'I001');
  equal([stored.tax_rate_bp, stored.barcode, stored.barcodes, stored.category_id],
    [1300, '6900000000028', ['6900000000028', '6900000000011'], fruit.id], 'stored item');

  await page.click('[data-action="create"]');
  await formField(page, 'code').fill('I002');
  await formField(page, 'name').fill('红柚');
  await saveForm(page);
  await waitUntil(async () => ({ ok: (await tableRow(page, 'I002').count()) === 1 }), 'second item listed');

  // Refusals made by the page itself.
  await tableRow(page, 'I001').locator('[data-action="edit"]').click();
  equal(await formField(page, 'tax_rate_bp').inputValue(), '13', 'tax shown in percent');
  equal(await page.locator('.barcode-row [data-barcode]').evaluateAll((els) => els.map((e) => e.value)),
    ['6900000000028', '6900000000011'], 'barcode rows, main first');
  await formField(page, 'tax_rate_bp').fill('150');
  await saveForm(page);
  await expectNotice(page, '税率（%）应在 0–100 之间', 'error');
  await formField(page, 'tax_rate_bp').fill('9');
  await page.locator('.barcode-row [data-barcode]').nth(1).fill('6900000000028');
  await saveForm(page);
  await expectNotice(page, '条码重复：6900000000028', 'error');
  await page.locator('[data-barcode-action="remove"]').nth(1).click();
  await saveForm(page);
  await waitUntil(async () => ({ ok: (await rowCells(page, 'I001'))[6] === '9.00%' }), 'tax after edit');
  stored = (await client.ok('GET', '/api/items')).find((i) => i.code === 'I001');
  equal([stored.tax_rate_bp, stored.barcodes], [900, ['6900000000028']], 'stored after edit');

  // Filters: text search, category, "未分类", reset.
  const codes = async () => (await page.locator('main table tbody tr').allTextContents()).map((t) => t.slice(0, 4));
  await page.fill('[data-filter="q"]', '红');
  await page.press('[data-filter="q"]', 'Enter');
  await waitUntil(async () => ({ ok: JSON.stringify(await codes()) === '["I002"]', seen: await codes() }), 'text filter');
  await page.click('[data-action="reset-filters"]');
  await waitUntil(async () => ({ ok: (await codes()).length === 2, seen: await codes() }), 'reset shows all');
  await page.selectOption('[data-filter="category_id"]', String(fruit.id));
  await waitUntil(async () => ({ ok: JSON.stringify(await codes()) === '["I001"]', seen: await codes() }), 'category filter');
  await page.selectOption('[data-filter="category_id"]', '0');
  await waitUntil(async () => ({ ok: JSON.stringify(await codes()) === '["I002"]', seen: await codes() }), '未分类 filter');
  await page.fill('[data-filter="q"]', '6900000000028');
  await page.press('[data-filter="q"]', 'Enter');
  await expectText(page.locator('main table td.empty'), '暂无数据，点击「新增」开始', 'filters narrow each other');
  await page.click('[data-action="reset-filters"]');
  await waitUntil(async () => ({ ok: (await codes()).length === 2 }), 'reset again');

  await tableRow(page, 'I002').locator('[data-action="delete"]').click();
  await answerDialog(page, '确定');
  await waitUntil(async () => ({ ok: (await tableRow(page, 'I002').count()) === 0 }), 'item deleted');
  equal((await client.ok('GET', '/api/items')).map((i) => i.code), ['I001'], 'stored items');
  noPageErrors(ctx);
});

test('import and export: error list and CSV, one byte-order mark, refused export', async (ctx) => {
  const { page } = await signedInAdmin(ctx);
  await navigate(page, 'customer', '客户');

  const errors = [];
  for (let i = 0; i < 250; i++) errors.push({ row: i + 2, column: '编码', reason: '编码不能为空' });
  let upload = null;
  await page.route('**/api/customers/import', (route) => {
    const r = route.request();
    upload = { headers: r.headers(), size: (r.postDataBuffer() || Buffer.alloc(0)).length };
    return route.fulfill({
      status: 400,
      contentType: 'application/json; charset=utf-8',
      body: JSON.stringify({ ok: false, code: 'IMPORT_INVALID', message: '共 250 行有问题，未导入任何数据', errors, inserted: 0, updated: 0 })
    });
  });
  const chooser = page.waitForEvent('filechooser');
  await page.click('[data-action="import"]');
  await (await chooser).setFiles({ name: '客户 清单.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.from('PK\u0003\u0004fake') });
  const question = await dialogText(page);
  ok(question.startsWith('将从「客户 清单.xlsx」导入客户。\n\n· 导入前会自动备份数据库'), `question: ${question}`);
  ok(question.includes('· 按编码匹配，已存在则更新，不存在则新增；'), 'key label');
  await answerDialog(page, '开始导入');
  const report = await dialogText(page);
  const lines = report.split('\n');
  equal(lines[0], '共 250 行有问题，未导入任何数据');
  equal(lines.filter((l) => l.startsWith('第 ')).length, 100, 'error lines shown');
  ok(report.includes('…另有 150 条未显示'), 'remark about the rest');
  equal(upload.headers['x-file-name'], encodeURIComponent('客户 清单.xlsx'), 'file name header');
  ok(upload.headers['x-csrf-token'] && upload.headers['x-csrf-token'].length > 10, 'CSRF token sent');
  equal(upload.headers['content-type'], 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet');
  equal(upload.size, 8, 'raw file bytes sent');
  const download = page.waitForEvent('download');
  await answerDialog(page, '下载清单');
  const file = await (await download).path();
  const saved = fs.readFileSync(file);
  equal([...saved.slice(0, 3)], [0xef, 0xbb, 0xbf], 'byte-order mark');
  equal((await download).suggestedFilename(), 'customer-import-errors.csv');
  const csv = saved.slice(3).toString('utf8').split('\r\n');
  equal([csv.length, csv[0], csv[250]], [251, '行号,列名,原因', '251,编码,编码不能为空']);
  await expectText(page.locator('[data-action="import"]'), '导入', 'button restored');
  ok(await page.locator('[data-action="import"]').isEnabled(), 'button enabled again');

  const exportRoute = (format) => (url) => url.pathname === '/api/customers/export' && url.searchParams.get('format') === format;
  await page.route(exportRoute('csv'), (route) => route.fulfill({
    status: 200,
    headers: { 'Content-Type': 'text/csv; charset=utf-8', 'Content-Disposition': 'attachment; filename="customers.csv"' },
    body: '\ufeff编码,名称\r\nC1,甲\r\n'
  }));
  const csvDownload = page.waitForEvent('download');
  await page.click('[data-action="export-csv"]');
  const exported = fs.readFileSync(await (await csvDownload).path());
  equal((await csvDownload).suggestedFilename(), 'customers.csv');
  equal(exported.toString('utf8'), '\ufeff编码,名称\r\nC1,甲\r\n', 'exactly one byte-order mark');

  await page.route(exportRoute('xlsx'), (route) => route.fulfill({
    status: 403,
    contentType: 'application/json; charset=utf-8',
    body: JSON.stringify({ code: 'FORBIDDEN', message: '没有权限执行该操作: customer.read' })
  }));
  await page.click('[data-action="export-xlsx"]');
  await expectNotice(page, '没有权限执行该操作: customer.read', 'error');
  noPageErrors(ctx);
});
