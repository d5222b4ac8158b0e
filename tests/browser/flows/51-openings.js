// Opening balances in Chromium: a stock opening imported from a LibreOffice
// file, a file with a bad row listing its rows, and the kind closed after.
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { test, equal, ok, fail } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectText, expectNotice, navigate, signedInAdmin, dialogText, answerDialog, keepScreenshot
} = require('../lib/flow');

const FIXTURES = path.join(__dirname, '..', '..', 'fixtures', 'import');

function officeFiles() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvel-openings-'));
  const inputs = ['opening-stock', 'opening-stock-bad'].map((n) => path.join(FIXTURES, `${n}.fods`));
  try {
    execFileSync('soffice', [`-env:UserInstallation=file://${path.join(dir, 'profile')}`, '--headless', '--norestore',
      '--convert-to', 'xlsx:Calc MS Excel 2007 XML', '--outdir', path.join(dir, 'out'), ...inputs],
    { stdio: 'pipe', timeout: 300000 });
  } catch (err) {
    fail(`soffice could not convert the fixtures (libreoffice-calc-nogui): ${err.message}`);
  }
  return {
    good: path.join(dir, 'out', 'opening-stock.xlsx'),
    bad: path.join(dir, 'out', 'opening-stock-bad.xlsx'),
    cleanup: () => fs.rmSync(dir, { recursive: true, force: true })
  };
}

async function importInto(page, kindCard, file) {
  const chooser = page.waitForEvent('filechooser');
  await kindCard.locator('[data-action="import"]').click();
  await (await chooser).setFiles({ name: path.basename(file), mimeType: 'application/octet-stream', buffer: fs.readFileSync(file) });
}

test('openings: a stock opening imports, a bad file lists its rows, the kind then shows why it is closed', async (ctx) => {
  const files = officeFiles();
  ctx.cleanups.push(() => files.cleanup());
  const { client, page } = await signedInAdmin(ctx);
  await client.ok('POST', '/api/items', { code: 'OP1', name: '苹果' });
  await client.ok('POST', '/api/items', { code: 'OP2', name: '梨' });
  await navigate(page, 'openings', '期初导入');
  const cards = page.locator('[data-kind]');
  await waitUntil(async () => ({ ok: (await cards.count()) === 4 }), 'four kinds');
  const stock = page.locator('[data-kind="stock"]');
  await expectText(stock.locator('[data-role="opening-state"]'), '可导入');

  await importInto(page, stock, files.bad);
  equal(await dialogText(page), '将从「opening-stock-bad.xlsx」导入期初。\n\n· 导入前会自动备份数据库，备份失败则中止；\n' +
    '· 整批校验，任何一行有错误都不会写入；\n· 库存期初会生成「其他入库 + 期初」并直接审核。\n\n确认开始导入？');
  await answerDialog(page, '开始导入');
  const problems = await dialogText(page);
  ok(/\n\n第 3 行 · 商品编码：/.test(problems), problems);
  await answerDialog(page, '知道了');
  equal((await client.ok('GET', '/api/stock/balances')).length, 0, 'nothing written');

  await importInto(page, stock, files.good);
  await answerDialog(page, '开始导入');
  await expectNotice(page, /^导入完成：写入 2 条；导入前已备份为 .+。期初单据：\S+$/, 'ok');
  const balances = await client.ok('GET', '/api/stock/balances');
  equal(balances.map((b) => [b.item_code, b.qty, b.amount_cents]).sort(), [['OP1', '12', 4200], ['OP2', '4', 4000]]);

  const status = (await client.ok('GET', '/api/openings/status')).find((k) => k.kind === 'stock');
  equal(status.allowed, false, 'stock openings close once the ledger has moves');
  await expectText(stock.locator('[data-role="opening-state"]'), status.reason);
  equal(await stock.locator('[data-action="import"]').isDisabled(), true, 'import disabled');
  await keepScreenshot(page, 'openings-1280');
  noPageErrors(ctx);
});
