// The page script's pure helpers and the generated page index, checked in
// Node without a browser: the joined app.js hands them over when loaded as a
// module.
'use strict';

const fs = require('fs');
const path = require('path');
const { test, table, equal, ok } = require('../lib/harness');
const built = require('../lib/built');

const ROOT = path.join(__dirname, '..', '..', '..');
const app = require(built.appJs);

table('parseQty reads decimal text into ten-thousandths', [
  ['1.25', false, '12500'],
  ['0001.5', false, '15000'],
  [' 3 ', false, '30000'],
  ['0', false, null],
  ['0', true, '0'],
  ['-0', true, '0'],
  ['0.0000', true, '0'],
  ['1.23456', false, null],
  ['-1', false, null],
  ['-1', true, null],
  ['abc', false, null],
  ['1e3', false, null],
  ['1.', false, null],
  ['.5', false, null],
  ['999999999.9999', false, '9999999999999'],
  ['1000000000', false, null],
  ['', true, null]
], ([text, allowZero, expected]) => equal(app.parseQty(text, allowZero), expected));

table('qtyText writes ten-thousandths as decimal text', [
  [12500, '1.25'],
  [-30000, '-3'],
  [-10000, '-1'],
  [1, '0.0001'],
  ['1.25', '1.25'],
  [null, ''],
  [undefined, ''],
  ['', ''],
  [1.5, '1.5']
], ([value, expected]) => equal(app.qtyText(value), expected));

table('line amounts round half away from zero in exact integers', [
  [15000, 333, 500, '5.00'],
  [-15000, 333, -500, '-5.00'],
  [10000, 1, 1, '0.01'],
  ['90071992547409930', 100, 900719925474099, '9007199254740.99'],
  [null, 100, 0, '—']
], ([qty, price, cents, text]) => {
  equal(app.qtyAmountCents(qty, price), cents, 'cents');
  equal(app.qtyAmountText(qty, price), text, 'text');
});

table('taxForAmount keeps net plus tax equal to the gross amount', [
  [1, 5000, false, { net: 1, tax: 1 }],
  [-1, 5000, false, { net: -1, tax: -1 }],
  [11300, 1300, true, { net: 10000, tax: 1300 }],
  [10000, 1300, false, { net: 10000, tax: 1300 }],
  [999, 0, true, { net: 999, tax: 0 }],
  [999, null, false, { net: 999, tax: 0 }],
  [1, 1300, true, { net: 1, tax: 0 }]
], ([amount, rate, includes, expected]) => equal(app.taxForAmount(amount, rate, includes), expected));

table('money shows cents as yuan with two decimals', [
  [-150, '-1.50'],
  [500000, '5000.00'],
  [5, '0.05'],
  [null, '0.00'],
  ['', '0.00'],
  ['1234', '12.34']
], ([cents, expected]) => equal(app.money(cents), expected));

table('escapeHtml escapes the five markup characters', [
  ['<img src=x onerror="a">', '&lt;img src=x onerror=&quot;a&quot;&gt;'],
  ["Tom & Jerry's", 'Tom &amp; Jerry&#39;s'],
  [null, ''],
  [undefined, ''],
  [0, '0']
], ([value, expected]) => equal(app.escapeHtml(value), expected));

table('csvField quotes only when needed', [
  ['plain', 'plain'],
  ['a,b', '"a,b"'],
  ['say "hi"', '"say ""hi"""'],
  ['two\nlines', '"two\nlines"'],
  [null, ''],
  [7, '7']
], ([value, expected]) => equal(app.csvField(value), expected));

table('the api parameter is honoured only for the own origin or loopback', [
  ['http://127.0.0.1:5173/?api=http://127.0.0.1:8080/', 'http://127.0.0.1:8080'],
  ['http://192.168.1.5:8080/?api=http://192.168.1.5:8080', 'http://192.168.1.5:8080'],
  ['http://192.168.1.5:8080/?api=http://localhost:9000/base/', 'http://localhost:9000/base'],
  ['http://192.168.1.5:8080/?api=http://[::1]:9000', 'http://[::1]:9000'],
  ['http://127.0.0.1:5173/?api=https://evil.example', ''],
  ['http://127.0.0.1:5173/?api=http://192.168.1.9:8080', ''],
  ['http://127.0.0.1:5173/?api=javascript:alert(1)', ''],
  ['http://127.0.0.1:5173/?api=http://user:pw@127.0.0.1:8080', ''],
  ['http://127.0.0.1:5173/?api=//evil.example/x', ''],
  ['http://127.0.0.1:5173/', '']
], ([href, expected]) => equal(app.resolveApiBase(href), expected));

table('fragment keys name pages only in the form #/<key>', [
  ['#/customer', 'customer'],
  ['#/sales-report', 'sales-report'],
  ['#/%E5%AE%A2', '客'],
  ['#/', ''],
  ['#customer', ''],
  ['#/a%2Fb', ''],
  ['#/a%20b', ''],
  ['#/%E0%A4%A', ''],
  ['', '']
], ([hash, expected]) => equal(app.hashPageKey(hash), expected));

table('writes are resent only when they carry a request id', [
  [{ request_id: 'rid-1', lines: [] }, true],
  [{ request_id: '' }, false],
  [{ code: 'C1' }, false],
  [undefined, false]
], ([body, expected]) => equal(app.isRepeatableWrite(body), expected));

table('bizTypeText names ledger moves and reversals', [
  ['PUR_IN', '采购入库'],
  ['STK_TRF_IN', '调拨入库'],
  ['SAL_OUT_REVERSE', '销售出库回冲'],
  ['REVERSE', '反审核回冲'],
  ['NEW_KIND', 'NEW_KIND']
], ([code, expected]) => equal(app.bizTypeText(code), expected));

test('todayText is the local calendar date, not the UTC one', () => {
  // Shortly after local midnight the UTC date may still be the day before.
  const justAfterMidnight = new Date(2024, 0, 1, 0, 30, 0);
  equal(app.todayText(justAfterMidnight), '2024-01-01');
  const lateEvening = new Date(2024, 11, 31, 23, 59, 0);
  equal(app.todayText(lateEvening), '2024-12-31');
});

const unitFields = [
  { key: 'code', label: '编码', type: 'string', required: true },
  { key: 'qty_decimals', label: '数量小数位', type: 'int', min: 0, max: 4 },
  { key: 'credit_limit_cents', label: '信用额度（元）', type: 'int', min: 0, scale: 100 },
  { key: 'tax_rate_bp', label: '税率（%）', type: 'int', min: 0, max: 10000, scale: 100 },
  { key: 'status', label: '启用', type: 'bool' }
];

table('form values are checked in field order with the entered units', [
  [{ code: '', qty_decimals: 0, credit_limit_cents: 0, tax_rate_bp: 0 }, '编码不能为空'],
  [{ code: 'U1', qty_decimals: 5, credit_limit_cents: 0, tax_rate_bp: 0 }, '数量小数位应在 0–4 之间'],
  [{ code: 'U1', qty_decimals: 2, credit_limit_cents: -100, tax_rate_bp: 0 }, '信用额度（元）不能小于 0'],
  [{ code: 'U1', qty_decimals: 2, credit_limit_cents: NaN, tax_rate_bp: 0 }, '信用额度（元）应为数字'],
  [{ code: 'U1', qty_decimals: NaN, credit_limit_cents: 0, tax_rate_bp: 0 }, '数量小数位应在 0–4 之间'],
  [{ code: 'U1', qty_decimals: app.FRACTION, credit_limit_cents: 0, tax_rate_bp: 0 }, '数量小数位应为整数，不能有小数'],
  [{ code: 'U1', qty_decimals: 2, credit_limit_cents: app.FRACTION, tax_rate_bp: 0 }, '信用额度（元）最多 2 位小数'],
  [{ code: 'U1', qty_decimals: 2, credit_limit_cents: 1234, tax_rate_bp: 15000 }, '税率（%）应在 0–100 之间'],
  [{ code: 'U1', qty_decimals: 4, credit_limit_cents: 1234, tax_rate_bp: 1300, status: false }, '']
], ([values, expected]) => equal(app.validateFormValues(unitFields, values), expected));

// Integer fields read their text exactly in stored units; a fraction is
// refused, never rounded (1.5 decimal places is not 2).
table('integer fields read exactly, refusing fractions', [
  ['', 1, 0], [' 3 ', 1, 3], ['1.5', 1, 'FRACTION'], ['2.0', 1, 2], ['-4', 1, -4],
  ['12.34', 100, 1234], ['12.345', 100, 'FRACTION'], ['12.340', 100, 1234], ['5000', 100, 500000],
  ['90071992547409.91', 100, 9007199254740991], ['90071992547409.92', 100, 'NaN'],
  ['1e3', 1, 'NaN'], ['abc', 100, 'NaN'], ['.5', 100, 50], ['-0.01', 100, -1]
], ([text, scale, expected]) => {
  const v = app.intFieldValue(text, scale);
  const got = v === app.FRACTION ? 'FRACTION' : Number.isNaN(v) ? 'NaN' : v;
  equal(got, expected);
});

table('stored integers show exactly in their field unit', [
  [500000, 100, '5000'], [1234, 100, '12.34'], [-1250, 100, '-12.5'], [9007199254740991, 100, '90071992547409.91'],
  [3, 1, '3'], ['', 100, '']
], ([value, scale, expected]) => equal(app.scaledText(value, scale), expected));

test('fund accounts: kinds by name, opening balance in yuan, the generated definition untouched', () => {
  const generated = {
    key: 'fund_account',
    fields: [{ key: 'kind', label: '类型（CASH/BANK/WECHAT/ALIPAY/OTHER）', type: 'string', required: true, default: 'CASH' },
      { key: 'opening_cents', label: '期初余额（分）', type: 'int', default: 0 }],
    columns: [{ key: 'kind', label: 'k', type: 'string' }, { key: 'opening_cents', label: 'o', type: 'int' }]
  };
  const def = app.fundAccountDefinition(generated);
  equal(def.fields.map((f) => [f.label, f.scale || 1, (f.options || []).map((o) => o.label).join('')]),
    [['类型', 1, '现金银行微信支付宝其他'], ['期初余额（元）', 100, '']]);
  equal(def.columns.map((c) => app.cellText(c, { kind: 'ALIPAY', opening_cents: -5 })), ['支付宝', '-0.05']);
  equal(app.cellText(def.columns[0], { kind: 'GOLD' }), 'GOLD', 'an unknown code shows as stored');
  equal(generated.fields[0].label, '类型（CASH/BANK/WECHAT/ALIPAY/OTHER）', 'generated definition unchanged');
});

test('import errors: 100 lines in the dialog, every row in the CSV', () => {
  const errors = [];
  for (let i = 0; i < 250; i++) errors.push({ row: i + 2, column: '编码', reason: i === 0 ? '含,逗号' : '不能为空' });
  const text = app.importErrorDialogText('共 250 行有问题，未导入任何数据', errors);
  const lines = text.split('\n');
  equal(lines[0], '共 250 行有问题，未导入任何数据');
  equal(lines.filter((l) => l.startsWith('第 ')).length, 100, 'error lines shown');
  equal(lines[2], '第 2 行 · 编码：含,逗号');
  ok(text.includes('\n…另有 150 条未显示\n'), 'remark about the rest');
  ok(text.endsWith('\n\n是否下载完整错误清单？'), 'question last');
  const csv = app.importErrorsCsv(errors).split('\r\n');
  equal(csv.length, 251, 'header plus every row');
  equal(csv[0], '行号,列名,原因');
  equal(csv[1], '2,编码,"含,逗号"');
});

test('filter queries keep only filled values, percent-encoded', () => {
  equal(app.filterQuery({ category_id: '', q: ' 青柚 & 红 ' }), '?q=' + encodeURIComponent('青柚 & 红'));
  equal(app.filterQuery({ category_id: '0', q: '' }), '?category_id=0');
  equal(app.filterQuery({ q: '   ' }), '');
});

test('option labels prefer the full name and indent by depth', () => {
  equal(app.optionLabel({ id: 3, full_name: '水果/柑橘', code: 'X', name: '柑橘' }), '水果/柑橘');
  equal(app.optionLabel({ id: 4, code: 'PCS', name: '件' }), 'PCS 件');
  equal(app.optionLabel({ id: 5, code: '', name: '' }), '5');
  equal(app.optionIndent({ depth: 3 }), '\u3000\u3000');
  equal(app.optionIndent({}), '');
});

test('list cells follow the column type', () => {
  equal(app.cellText({ key: 'c', type: 'money' }, { c: 500000 }), '5000.00');
  equal(app.cellText({ key: 'c', type: 'percent_bp' }, { c: 1300 }), '13.00%');
  equal(app.cellText({ key: 'c', type: 'bool' }, { c: false }), '否');
  equal(app.cellText({ key: 'c', type: 'int' }, { c: 0 }), '0');
  equal(app.cellText({ key: 'c', type: 'string' }, {}), '');
});

test('file names come from Content-Disposition without path parts', () => {
  equal(app.dispositionFileName('attachment; filename="customers.csv"'), 'customers.csv');
  equal(app.dispositionFileName('attachment; filename="../x/y.csv"'), '.._x_y.csv');
  equal(app.dispositionFileName(null), '');
});

function menuOf(pages) {
  return app.buildNavModel(pages).map((e) => (e.type === 'group'
    ? `${e.title}(${e.pages.map((p) => p.title).join(',')})`
    : e.page.title)).join(' ');
}

test('the generated index lists the seven pages and the full menu reads as designed', () => {
  const index = JSON.parse(fs.readFileSync(path.join(ROOT, 'web', 'gen', 'pages.json'), 'utf8'));
  equal(index.map((e) => [e.key, e.title, e.script, e.permission, e.group]), [
    ['item', '商品', '/gen/item_page.js', 'item.read', 'master'],
    ['unit', '计量单位', '/gen/unit_page.js', 'unit.read', 'master'],
    ['warehouse', '仓库', '/gen/warehouse_page.js', 'warehouse.read', 'master'],
    ['customer', '客户', '/gen/customer_page.js', 'customer.read', 'master'],
    ['supplier', '供应商', '/gen/supplier_page.js', 'supplier.read', 'master'],
    ['employee', '职员', '/gen/employee_page.js', 'employee.read', 'master'],
    ['fund_account', '资金账户', '/gen/fund_account_page.js', 'finance.read', 'finance']
  ]);
  const pages = index.map((e) => ({ key: e.key, title: e.title, group: e.group })).concat(app.FIXED_PAGES);
  equal(menuOf(pages),
    '采购(采购入库,采购退货,采购订单) 销售(销售出库,销售退货,销售订单) 库存(其他入库,其他出库,调拨,盘点,库存) ' +
    '财务(资金账户,成本调整,收付款,对账单) 经营看板 销售报表 报表 ' +
    '基础资料(商品,计量单位,仓库,客户,供应商,职员,商品分类,期初导入) ' +
    '系统(打印模板,用户,审计日志,系统参数,备份与恢复,关于与诊断)');
});

test('menu: groups without pages vanish, unknown groups become top-level pages', () => {
  const pages = [
    { key: 'a', title: 'A', group: 'master' },
    { key: 'b', title: 'B', group: 'nowhere' },
    { key: 'reports', title: '报表', group: '' }
  ];
  equal(menuOf(pages), '报表 基础资料(A) B');
});

test('every generated page script registers its definition with the shared members', () => {
  const sandbox = { window: {} };
  const vm = require('vm');
  const dir = path.join(ROOT, 'web', 'gen');
  const scripts = fs.readdirSync(dir).filter((f) => f.endsWith('_page.js'));
  equal(scripts.length, 7, 'page scripts');
  for (const f of scripts) {
    const text = fs.readFileSync(path.join(dir, f), 'utf8');
    ok(text.startsWith('// AUTO-GENERATED by tools/codegen from schema/masterdata.json. DO NOT EDIT.\n'), `${f} header`);
    vm.runInNewContext(text, sandbox, { filename: f });
  }
  const pages = sandbox.window.MirvelPages;
  equal(Object.keys(pages).sort(), ['customer', 'employee', 'fund_account', 'item', 'supplier', 'unit', 'warehouse']);
  for (const def of Object.values(pages)) {
    equal(def.idField, 'id', `${def.key} idField`);
    ok(typeof def.render === 'function', `${def.key} render`);
    ok(def.fields.length > 0 && def.columns.length > 0, `${def.key} fields and columns`);
  }
  const credit = pages.customer.fields.find((f) => f.key === 'credit_limit_cents');
  equal([credit.type, credit.min, credit.scale], ['int', 0, 100], 'customer credit limit');
  equal(pages.employee.fields.map((f) => f.key), ['code', 'name', 'phone', 'department', 'position', 'status']);
  equal(pages.fund_account.fields.find((f) => f.key === 'kind').default, 'CASH');
  equal(Boolean(pages.item.importable && pages.customer.importable && pages.supplier.importable), true);
  equal(pages.unit.importable, undefined, 'units are not importable');
});

test('web/ holds exactly the embedded files of the page shell', () => {
  const files = [];
  (function walk(dir, prefix) {
    for (const name of fs.readdirSync(dir)) {
      const full = path.join(dir, name);
      if (prefix === '' && name === 'app') files.push('/app.js');   // joined into one script
      else if (fs.statSync(full).isDirectory()) walk(full, `${prefix}${name}/`);
      else files.push(`/${prefix}${name}`);
    }
  })(path.join(ROOT, 'web'), '');
  files.sort();
  equal(files, [
    '/app.js', '/apple-touch-icon.png', '/favicon-16.png', '/favicon-32.png', '/favicon-48.png', '/favicon.ico',
    '/gen/customer_page.js', '/gen/employee_page.js', '/gen/fund_account_page.js', '/gen/item_page.js',
    '/gen/pages.json', '/gen/supplier_page.js', '/gen/unit_page.js', '/gen/warehouse_page.js',
    '/icons/about-512.png', '/icons/pwa-192x192.png', '/icons/pwa-512x512.png',
    '/icons/pwa-maskable-192x192.png', '/icons/pwa-maskable-512x512.png',
    '/index.html', '/og-image.png', '/site.webmanifest', '/styles.css'
  ]);
});

test('the page script is every web/app/*.js in name order inside one closure', () => {
  const dir = path.join(ROOT, 'web', 'app');
  const names = fs.readdirSync(dir).filter((n) => n.endsWith('.js')).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  ok(names.length >= 4 && names[0] === '00-core.js' && names[names.length - 1] === '90-start.js', `files: ${names}`);
  let expected = "/* 青柚进销存 page script, joined by tools/embed_web.py from web/app/: edit those files. */\n" +
    "(function (global) {\n'use strict';\n";
  for (const name of names) {
    const text = fs.readFileSync(path.join(dir, name), 'utf8');
    expected += `\n// ==== web/app/${name}\n\n${text}${text.endsWith('\n') ? '' : '\n'}`;
  }
  expected += "})(typeof window !== 'undefined' ? window : globalThis);\n";
  ok(fs.readFileSync(built.appJs, 'utf8') === expected, 'joined script matches web/app/ (rebuild after editing)');
});

function pngSize(file) {
  const b = fs.readFileSync(file);
  ok(b.slice(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])), `${file} signature`);
  return [b.readUInt32BE(16), b.readUInt32BE(20), b[25] === 6 ? 'alpha' : 'rgb'];
}

test('icons have the sizes and formats of the page shell', () => {
  const web = path.join(ROOT, 'web');
  const expected = {
    'apple-touch-icon.png': [180, 180, 'rgb'],
    'favicon-16.png': [16, 16, 'alpha'],
    'favicon-32.png': [32, 32, 'alpha'],
    'favicon-48.png': [48, 48, 'alpha'],
    'icons/about-512.png': [512, 512, 'alpha'],
    'icons/pwa-192x192.png': [192, 192, 'alpha'],
    'icons/pwa-512x512.png': [512, 512, 'alpha'],
    'icons/pwa-maskable-192x192.png': [192, 192, 'rgb'],
    'icons/pwa-maskable-512x512.png': [512, 512, 'rgb'],
    'og-image.png': [1200, 630, 'rgb']
  };
  for (const [name, size] of Object.entries(expected)) equal(pngSize(path.join(web, name)), size, name);
  const ico = fs.readFileSync(path.join(web, 'favicon.ico'));
  equal([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, 5], 'ico header');
  const sizes = [];
  for (let i = 0; i < 5; i++) {
    const entry = 6 + 16 * i;
    const offset = ico.readUInt32LE(entry + 12);
    ok(ico.slice(offset + 1, offset + 4).toString() === 'PNG', `ico image ${i} is PNG`);
    sizes.push(ico.readUInt32BE(offset + 16));
  }
  equal(sizes, [16, 24, 32, 48, 64], 'ico image sizes');
  const manifest = JSON.parse(fs.readFileSync(path.join(web, 'site.webmanifest'), 'utf8'));
  equal([manifest.name, manifest.start_url, manifest.display, manifest.icons.length], ['青柚进销存', '/', 'standalone', 4]);
});
