// Category tree and partner merge panel in Chromium against the real server.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectText, expectNotice, navigate, signedInAdmin, tableRow, dialogText, answerDialog,
  keepScreenshot
} = require('../lib/flow');

function categoryField(page, key) { return page.locator(`[data-role="form"] [data-field="${key}"]`); }

async function optionTexts(locator) {
  return locator.locator('option').allTextContents();
}

test('categories: three levels, parent choices, refusal of a category with children', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  await navigate(page, 'item-categories', '商品分类');
  await expectText(page.locator('main table td.state.empty'), '还没有分类，先建一个一级分类');

  await page.click('[data-action="create"]');
  await page.click('[data-action="save"]');
  await expectNotice(page, '分类名称不能为空', 'error');
  await categoryField(page, 'name').fill(' 食品 ');
  await categoryField(page, 'sort_order').fill('2');
  await page.click('[data-action="save"]');
  await expectText(tableRow(page, '食品').locator('td').first(), '食品');

  await tableRow(page, '食品').locator('[data-action="add-child"]').click();
  equal(await categoryField(page, 'parent_id').inputValue(), String((await client.ok('GET', '/api/item-categories'))[0].id),
    'the row is the preselected parent');
  await categoryField(page, 'name').fill('水果');
  await page.click('[data-action="save"]');
  await expectText(tableRow(page, '水果').locator('td').first(), '水果');
  equal(await tableRow(page, '水果').locator('td').first().textContent(), '\u3000水果', 'indented one level');
  await tableRow(page, '水果').locator('[data-action="add-child"]').click();
  await categoryField(page, 'name').fill('苹果');
  await categoryField(page, 'status').uncheck();
  await page.click('[data-action="save"]');
  await expectText(tableRow(page, '苹果').locator('td').first(), '苹果');
  equal(await tableRow(page, '苹果').locator('td').first().textContent(), '\u3000\u3000苹果', 'indented two levels');

  const stored = await client.ok('GET', '/api/item-categories');
  equal(stored.map((c) => [c.name, c.depth, c.sort_order, c.status]),
    [['食品', 1, 2, true], ['水果', 2, 0, true], ['苹果', 3, 0, false]], 'stored tree');
  equal(await tableRow(page, '苹果').locator('[data-action="add-child"]').count(), 0, 'no fourth level offered');
  equal((await tableRow(page, '苹果').locator('td').allTextContents()).slice(1, 4), ['0', '0', '停用']);

  // Editing 食品 offers neither itself nor its subtree as parent.
  await tableRow(page, '食品').locator('[data-action="edit"]').click();
  equal(await optionTexts(categoryField(page, 'parent_id')), ['一级分类'], 'parents when editing the root');
  await page.click('[data-action="cancel"]');
  await tableRow(page, '苹果').locator('[data-action="edit"]').click();
  equal(await optionTexts(categoryField(page, 'parent_id')), ['一级分类', '食品', '\u3000水果']);
  equal(await categoryField(page, 'parent_id').inputValue(), String(stored[1].id), 'its parent is chosen');
  await page.click('[data-action="cancel"]');

  // The server refuses a category with children; the tree stays.
  await tableRow(page, '水果').locator('[data-action="delete"]').click();
  equal(await dialogText(page), '确认删除分类「水果」？');
  await answerDialog(page, '确定');
  await waitUntil(async () => ({ ok: (await page.locator('#notice.error').count()) === 1 }), 'refusal shown');
  equal((await client.ok('GET', '/api/item-categories')).length, 3, 'nothing deleted');
  await keepScreenshot(page, 'categories-1280');
  noPageErrors(ctx);
});

async function salesCustomerOptions(page) {
  await navigate(page, 'sales', '销售出库');
  const select = page.locator('[data-role="entry"] [data-f="partner_id"]');
  await waitUntil(async () => ({ ok: (await select.locator('option').count()) > 1 }), 'customer options');
  return select.locator('option').allTextContents();
}

test('merge panel: two customers with one tax number are merged and the merge is undone', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const a = await client.ok('POST', '/api/customers', { code: 'C1', name: '青柚贸易', tax_no: '91330000MA2B' });
  const b = await client.ok('POST', '/api/customers', { code: 'C2', name: '青柚贸易公司', tax_no: '91330000MA2B' });
  await client.ok('POST', '/api/customers', { code: 'C3', name: '别家', tax_no: '' });
  ok((await salesCustomerOptions(page)).some((t) => t.includes('青柚贸易公司')), 'offered before the merge');

  await navigate(page, 'customer', '客户');
  await page.click('[data-merge-action="open"]');
  const panel = page.locator('[data-role="merge-panel"]');
  await expectText(panel.locator('[data-role="merge-hint"]'), /^候选组 1 组（高置信 1、中高 0、仅名称 0）。/);
  await expectText(panel.locator('[data-role="merge-log"]'), '还没有合并记录');

  // Only the kept record ticked: refused before anything is sent.
  await panel.locator(`tr[data-partner-id="${a.id}"] [data-merge-target]`).check();
  await panel.locator(`tr[data-partner-id="${a.id}"] [data-merge-source]`).check();
  await panel.locator('[data-merge-action="merge"]').click();
  await expectNotice(page, '请至少勾选一条要并入的档案，且不能只选保留档案', 'error');

  await panel.locator(`tr[data-partner-id="${b.id}"] [data-merge-source]`).check();
  await panel.locator('[data-merge-action="merge"]').click();
  const question = await dialogText(page);
  ok(question.startsWith('将把以下 1 条档案合并到「青柚贸易」：\n青柚贸易公司\n\n预览结果：'), question);
  ok(!question.includes('未命中自动候选'), 'the tax-number group is named');
  await answerDialog(page, '确认合并');
  await expectNotice(page, '已合并 1 条到「青柚贸易」', 'ok');
  equal(await panel.count(), 0, 'panel closed');
  await waitUntil(async () => ({ ok: (await tableRow(page, 'C2').count()) === 0 }), 'merged customer leaves the list');
  ok(!(await salesCustomerOptions(page)).some((t) => t.includes('青柚贸易公司')), 'not offered after the merge');

  await navigate(page, 'customer', '客户');
  await page.click('[data-merge-action="open"]');
  const logRow = panel.locator('[data-role="merge-log"] tbody tr').first();
  await expectText(logRow.locator('td').nth(4), '已合并');
  equal(await logRow.locator('td').nth(1).textContent(), '青柚贸易（C1）');
  equal(await logRow.locator('td').nth(2).textContent(), '青柚贸易公司（C2）');
  await logRow.locator('[data-merge-action="undo"]').click();
  equal(await dialogText(page), '撤销合并到「青柚贸易」？\n仅在合并后没有新业务写入被合并档案时才允许撤销。');
  await answerDialog(page, '确认撤销');
  await expectNotice(page, '已撤销合并', 'ok');
  await waitUntil(async () => ({ ok: (await tableRow(page, 'C2').count()) === 1 }), 'customer back in the list');
  ok((await salesCustomerOptions(page)).some((t) => t.includes('青柚贸易公司')), 'offered again after the undo');

  // The undone row shows "—" and no link.
  await navigate(page, 'customer', '客户');
  await page.click('[data-merge-action="open"]');
  await expectText(logRow.locator('td').nth(4), /^已撤销 /);
  equal(await logRow.locator('td').nth(5).textContent(), '—');
  await keepScreenshot(page, 'merge-panel-1280');
  noPageErrors(ctx);
});
