// Importing a spreadsheet made by LibreOffice on the customer page: the
// progress on the button, the counts, the rows listed; and a file with
// problems: its list, and the list downloaded. On the item page: the
// template, an exported workbook imported back unchanged, and a file over
// the limit refused by the page itself.
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { test, equal, ok, fail } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectText, expectNotice, navigate, signedInAdmin, tableRow, rowCells, dialogText,
  answerDialog, mountedTitle
} = require('../lib/flow');

const FIXTURES = path.join(__dirname, '..', '..', 'fixtures', 'import');

let converted = null;

// The fixtures as LibreOffice saves them in XLSX, converted once per run.
function officeFiles() {
  if (converted) return converted;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvel-office-'));
  const inputs = ['customers', 'customers-bad'].map((n) => path.join(FIXTURES, `${n}.fods`));
  try {
    execFileSync('soffice', [`-env:UserInstallation=file://${path.join(dir, 'profile')}`, '--headless', '--norestore',
      '--convert-to', 'xlsx:Calc MS Excel 2007 XML', '--outdir', path.join(dir, 'out'), ...inputs],
    { stdio: 'pipe', timeout: 300000 });
  } catch (err) {
    fail(`soffice could not convert the fixtures (libreoffice-calc-nogui): ${err.message}`);
  }
  converted = {
    good: path.join(dir, 'out', 'customers.xlsx'),
    bad: path.join(dir, 'out', 'customers-bad.xlsx'),
    cleanup: () => fs.rmSync(dir, { recursive: true, force: true })
  };
  return converted;
}

// Every text the import button shows, as it changes.
async function watchButton(page) {
  await page.evaluate(() => {
    window.__importTexts = [];
    const button = document.querySelector('[data-action="import"]');
    new MutationObserver(() => window.__importTexts.push(button.textContent))
      .observe(button, { childList: true, characterData: true, subtree: true });
  });
}

async function chooseFile(page, file, name) {
  const chooser = page.waitForEvent('filechooser');
  await page.click('[data-action="import"]');
  await (await chooser).setFiles({ name, mimeType: 'application/octet-stream', buffer: fs.readFileSync(file) });
}

test('customers: a LibreOffice file imports with progress; a bad one lists its problems', async (ctx) => {
  const files = officeFiles();
  ctx.cleanups.push(() => files.cleanup());
  const { client, page } = await signedInAdmin(ctx);
  await navigate(page, 'customer', '客户');
  await watchButton(page);

  await chooseFile(page, files.good, '客户 资料.xlsx');
  ok((await dialogText(page)).startsWith('将从「客户 资料.xlsx」导入客户。'), 'question names the file');
  await answerDialog(page, '开始导入');
  await expectNotice(page, /^导入完成：新增 2 条，更新 0 条；导入前已备份为 app-\d{8}-\d{6}-pre-import-customer\.db。$/, 'ok');
  await waitUntil(async () => ({ ok: (await tableRow(page, 'C-01').count()) === 1 }), 'imported row listed');
  equal((await rowCells(page, 'C-01')).slice(0, 7), ['C-01', '上海青柚贸易', '', '13800001111', '', '1234.50', '是']);
  const texts = await page.evaluate(() => window.__importTexts);
  ok(texts.some((t) => /^导入中… 上传 \d+%$/.test(t)), `upload progress shown: ${JSON.stringify(texts)}`);
  ok(texts.includes('导入中… 服务器处理 0 秒'), `server time shown: ${JSON.stringify(texts)}`);
  await expectText(page.locator('[data-action="import"]'), '导入', 'button restored');
  const stored = await client.ok('GET', '/api/customers');
  equal(stored.map((c) => c.code).sort(), ['2002', 'C-01'], 'stored customers');

  await chooseFile(page, files.bad, 'bad.xlsx');
  await answerDialog(page, '开始导入');
  const report = (await dialogText(page)).split('\n');
  equal(report[0], '共 3 行有问题，未导入任何数据');
  equal(report.filter((l) => l.startsWith('第 ')), [
    '第 2 行 · 名称：新增客户时不能为空',
    '第 3 行 · 信用额度（元）：应为不小于 0 的金额，最多两位小数',
    '第 4 行 · 启用：应为 是/否、1/0、TRUE/FALSE 或 启用/停用'
  ]);
  const download = page.waitForEvent('download');
  await answerDialog(page, '下载清单');
  const saved = fs.readFileSync(await (await download).path()).toString('utf8');
  equal(saved.replace(/^\ufeff/, '').split('\r\n'), [
    '行号,列名,原因', '2,名称,新增客户时不能为空', '3,信用额度（元）,应为不小于 0 的金额，最多两位小数',
    '4,启用,应为 是/否、1/0、TRUE/FALSE 或 启用/停用'
  ]);
  equal((await client.ok('GET', '/api/customers')).length, 2, 'nothing written by the bad file');
  noPageErrors(ctx);
});

test('items: an exported workbook imports back unchanged; template; a file over 5 MB stays unsent', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const fruit = await client.ok('POST', '/api/item-categories', { name: '水果' });
  const citrus = await client.ok('POST', '/api/item-categories', { name: '柑橘', parent_id: fruit.id });
  const item = await client.ok('POST', '/api/items', { code: '007', name: '-青柚', spec: '500g', tax_rate_bp: 650, category_id: citrus.id });
  await client.ok('PUT', `/api/items/${item.id}/barcodes`, { barcodes: ['0690001', '0690002'] });
  await client.ok('POST', '/api/items', { code: '0100', name: '红柚', status: false });
  const before = await client.ok('GET', '/api/items');
  await page.reload();
  await expectText(await mountedTitle(page), '商品');

  const template = page.waitForEvent('download');
  await page.click('[data-action="template"]');
  equal((await template).suggestedFilename(), 'item-import-template.xlsx');
  await expectNotice(page, '已下载模板', 'ok');

  const exported = page.waitForEvent('download');
  await page.click('[data-action="export-xlsx"]');
  const file = await (await exported).path();
  ok(/^items-\d{8}\.xlsx$/.test((await exported).suggestedFilename()), 'export file name');
  await chooseFile(page, file, '商品.xlsx');
  await answerDialog(page, '开始导入');
  await expectNotice(page, /^导入完成：新增 0 条，更新 2 条；导入前已备份为 app-\d{8}-\d{6}-pre-import-item\.db。$/, 'ok');
  equal(await client.ok('GET', '/api/items'), before, 'every item as it was: codes, barcodes, category, tax, status');

  // Over the limit: the page says so and sends nothing.
  let sent = 0;
  await page.route('**/api/items/import', (route) => { sent += 1; return route.abort(); });
  const big = path.join(os.tmpdir(), `mirvel-big-${process.pid}.xlsx`);
  fs.writeFileSync(big, Buffer.alloc(5242881, 0x50));
  ctx.cleanups.push(() => fs.rmSync(big, { force: true }));
  // By path: the browser reads the file itself, nothing crosses the wire.
  const chooser = page.waitForEvent('filechooser');
  await page.click('[data-action="import"]');
  await (await chooser).setFiles(big, { timeout: 60000 });
  await expectNotice(page, '文件超过 5MB 上限，请分批导入', 'error');
  equal(sent, 0, 'nothing uploaded');
  noPageErrors(ctx);
});
