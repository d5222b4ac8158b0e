// Print templates kept in Chromium: a template on the 241×140 dot-matrix
// preset saved as CUSTOM and reopened as the preset; the page's fit hint
// against the server's plan for the same template; set as default, deleted;
// what a viewer sees.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  openPage, signIn, mountedTitle, noPageErrors, waitUntil, expectText, expectNotice, navigate, signedInAdmin,
  tableRow, answerDialog, dialogText, keepScreenshot
} = require('../lib/flow');

function editorField(page, name) {
  return page.locator(`[data-role="template-form"] [name="${name}"]`);
}

async function storedTemplate(client, code) {
  return (await client.ok('GET', '/api/print-templates')).find((t) => t.code === code);
}

test('print templates: preset saved as CUSTOM and reopened, hint equals the server plan, default, delete', async (ctx) => {
  const { server, client, page } = await signedInAdmin(ctx);
  const supplier = await client.ok('POST', '/api/suppliers', { code: 'S1', name: '果园' });
  const item = await client.ok('POST', '/api/items', { code: 'A1', name: '青柚' });
  const doc = await client.ok('POST', '/api/documents', {
    doc_type: 'PUR_IN', warehouse_id: 1, doc_date: '2026-03-02', partner_id: supplier.id, request_id: 'tpl-in',
    lines: [{ item_id: item.id, qty: '1', price_cents: 100 }]
  });

  await navigate(page, 'print-templates', '打印模板');
  await expectText(page.locator('[data-role="templates"] td.empty'), '还没有模板，点「新建模板」时会从内置默认复制一份', 'empty list');
  await page.click('[data-action="create"]');
  await editorField(page, 'target').selectOption('DOC|PUR_IN');
  const builtinCount = await page.locator('[data-role="columns"] tbody tr[data-key]').count();
  ok(builtinCount > 3, `built-in columns copied: ${builtinCount}`);
  await editorField(page, 'name').fill('针式入库单');
  await editorField(page, 'code').fill('DOT-IN');
  await editorField(page, 'page_size').selectOption('241x140');
  equal(await editorField(page, 'paper_kind').inputValue(), 'CONTINUOUS', 'a preset means continuous paper');
  ok(await editorField(page, 'paper_width_mm').isHidden(), 'size inputs only for 自定义');
  await expectText(page.locator('[data-role="layout-hint"]'), /^可打印宽 217mm，当前可见列合计 \d+mm。 连续纸固定原始尺寸与套打位置，不参与缩放。/, 'continuous hint');
  // The second column moves up; its order is the print order.
  const keys = await page.locator('[data-role="columns"] tbody tr[data-key]').evaluateAll((trs) => trs.map((t) => t.dataset.key));
  await page.locator('[data-role="columns"] tbody tr').nth(1).locator('[data-move="-1"]').click();
  await page.click('[data-role="editor"] [data-action="save"]');
  await expectNotice(page, '模板已创建', 'ok');
  await waitUntil(async () => ({ ok: (await tableRow(page, 'DOT-IN').count()) === 1 }), 'listed');
  let stored = await storedTemplate(client, 'DOT-IN');
  equal([stored.page_size, stored.paper_width_mm, stored.paper_height_mm, stored.paper_kind, stored.target_key],
    ['CUSTOM', 241, 140, 'CONTINUOUS', 'PUR_IN'], 'stored as CUSTOM with the preset size');
  equal(stored.columns.slice(0, 2).map((c) => c.column_key), [keys[1], keys[0]], 'moved column first');
  equal((await rowText(page, 'DOT-IN')).slice(0, 5), ['针式入库单', 'DOT-IN', '采购入库单', '—', '启用'], 'list row');

  await tableRow(page, 'DOT-IN').locator('[data-action="edit"]').click();
  await expectText(page.locator('[data-role="editor-title"]'), '编辑模板');
  equal(await editorField(page, 'page_size').inputValue(), '241x140', 'reopens as the preset');
  equal(await editorField(page, 'paper_kind').inputValue(), 'CONTINUOUS', 'paper kind kept');
  ok(await editorField(page, 'target').isDisabled(), 'target fixed while editing');
  await keepScreenshot(page, 'page-print-templates-1280');

  // A4 sheet, font 8, wide columns: the hint must say what the server plans.
  await editorField(page, 'page_size').selectOption('A4');
  await editorField(page, 'font_size_pt').fill('8');
  const widths = page.locator('[data-role="columns"] [data-c="width_mm"]');
  const n = await widths.count();
  for (let i = 0; i < n; i++) await widths.nth(i).fill('40');
  const hint = await page.locator('[data-role="layout-hint"]').textContent();
  const m = /将按 (\d+)% 缩放，字号约 ([\d.]+)pt/.exec(hint);
  ok(m, `the hint scales: ${hint}`);
  await page.click('[data-role="editor"] [data-action="save"]');
  await expectNotice(page, '模板已保存', 'ok');
  stored = await storedTemplate(client, 'DOT-IN');
  equal([stored.page_size, stored.paper_kind, stored.font_size_pt, stored.version], ['A4', 'SHEET', 8, 2], 'stored after edit');
  const model = await client.ok('GET',
    `/api/print/render?target_type=DOC&target_key=PUR_IN&doc_id=${doc.id}&template_id=${stored.id}`);
  equal([m[1], m[2]], [String(model.layout.scale_percent), model.layout.effective_font_pt.toFixed(1)],
    `hint vs plan ${JSON.stringify(model.layout)}`);
  ok(hint.includes('低于 7pt，建议改横向或精简列') === model.layout.effective_font_pt < 7, 'the advice agrees with the plan');

  // A refusal keeps the editor open with the server's message.
  await page.click('[data-action="create"]');
  await editorField(page, 'name').fill('重复');
  await editorField(page, 'code').fill('DOT-IN');
  await page.click('[data-role="editor"] [data-action="save"]');
  await expectNotice(page, /^模板编码已存在/, 'error');
  ok(await page.locator('[data-role="editor"]').isVisible(), 'editor kept open');
  await page.click('[data-role="editor"] [data-action="cancel"]');

  await tableRow(page, 'DOT-IN').locator('[data-action="set-default"]').click();
  await expectNotice(page, '已设为默认模板', 'ok');
  await waitUntil(async () => ({ ok: (await rowText(page, 'DOT-IN'))[3] === '是' }), 'default shown');
  equal(await tableRow(page, 'DOT-IN').locator('[data-action="set-default"]').count(), 0, 'no 设为默认 on the default');
  equal((await storedTemplate(client, 'DOT-IN')).is_default, true, 'stored default');

  await tableRow(page, 'DOT-IN').locator('[data-action="delete"]').click();
  equal(await dialogText(page), '确认删除模板「针式入库单」？删除后该目标回退到内置默认。', 'delete question');
  await answerDialog(page, '删除');
  await expectNotice(page, '模板已删除', 'ok');
  await waitUntil(async () => ({ ok: (await tableRow(page, 'DOT-IN').count()) === 0 }), 'gone');
  equal(await storedTemplate(client, 'DOT-IN'), undefined, 'deleted on the server');

  await page.setViewportSize({ width: 375, height: 800 });
  await page.click('[data-action="create"]');
  equal(await page.evaluate(() => document.documentElement.scrollWidth), 375, 'no sideways scroll at 375');
  await keepScreenshot(page, 'page-print-templates-375');

  // A viewer reads the list without write controls.
  await client.ok('POST', '/api/users', { username: 'viewer1', display_name: '只读', role: 'viewer', active: true, password: 'Viewer-Pass-1' });
  await client.ok('POST', '/api/print-templates', Object.assign({}, stored, { id: undefined, code: 'KEEP', is_default: false }));
  const viewer = await openPage(ctx);
  await viewer.goto(`${server.base}/#/print-templates`);
  await signIn(viewer, 'viewer1', 'Viewer-Pass-1');
  await expectText(await mountedTitle(viewer), '打印模板', 'viewer on templates');
  await waitUntil(async () => ({ ok: (await tableRow(viewer, 'KEEP').count()) === 1 }), 'viewer sees the list');
  equal(await viewer.locator('main [data-action="create"], main [data-action="edit"], main [data-action="delete"]').count(), 0,
    'no write controls');
  noPageErrors(ctx);
});

async function rowText(page, text) {
  return tableRow(page, text).first().locator('td').allTextContents();
}
