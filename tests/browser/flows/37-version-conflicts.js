// A form whose record another user changed meanwhile: the save is refused
// (409 VERSION_CONFLICT), the form keeps what was typed, says so and offers
// to read the record again. Master-data, category and user forms send the
// version they read.
'use strict';

const { test, equal, ok } = require('../lib/harness');
const {
  noPageErrors, waitUntil, expectText, expectNotice, navigate, signedInAdmin, formField, tableRow, saveForm,
  keepScreenshot
} = require('../lib/flow');

const CONFLICT = '该记录已被他人修改，请刷新后再改';

function putBodies(page, pattern) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && pattern.test(new URL(r.url()).pathname)) bodies.push(JSON.parse(r.postData() || 'null'));
  });
  return bodies;
}

async function expectConflict(page, card) {
  await expectText(card.locator('[data-role="conflict"] span'), CONFLICT, 'conflict bar');
  await expectNotice(page, CONFLICT, 'error');
}

// [menu key, title, API path, record made through the API, form field, typed value, other's change]
const MASTER_PAGES = [
  ['warehouse', '仓库', '/api/warehouses', { code: 'W2', name: '二号仓' }, 'name', '二号仓（我改）', { name: '二号仓（他改）' }],
  ['item', '商品', '/api/items', { code: 'G1', name: '苹果' }, 'name', '红富士', { name: '青苹果' }],
  ['customer', '客户', '/api/customers', { code: 'C1', name: '青柚贸易' }, 'name', '青柚贸易（我改）', { name: '青柚贸易（他改）' }]
];

test('master-data forms: a stale save is refused, the form keeps its text, 重新读取 shows the stored record', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  for (const [key, title, path, record, fieldKey, typed, theirs] of MASTER_PAGES) {
    const made = await client.ok('POST', path, record);
    equal(made.version, 0, `${key}: a new record starts at version 0`);
    const puts = putBodies(page, new RegExp(`^${path}/${made.id}$`));
    await navigate(page, key === 'item' ? 'unit' : 'item', key === 'item' ? '计量单位' : '商品');
    await navigate(page, key, title);
    await tableRow(page, record.code).first().locator('[data-action="edit"]').click();
    await formField(page, fieldKey).fill(typed);
    // Someone else saves the record first.
    await client.ok('PUT', `${path}/${made.id}`, Object.assign({}, made, theirs, { version: made.version }));
    await saveForm(page);
    const card = page.locator('[data-role="form-card"]');
    await expectConflict(page, card);
    equal(puts[0].version, 0, `${key}: the version read is sent`);
    equal(await formField(page, fieldKey).inputValue(), typed, `${key}: what was typed is kept`);
    if (key === 'warehouse') {
      await keepScreenshot(page, 'version-conflict-1280');
      await page.setViewportSize({ width: 375, height: 800 });
      await keepScreenshot(page, 'version-conflict-375');
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    await card.locator('[data-conflict-reload]').click();
    await expectNotice(page, '已重新读取该记录，修改前请核对', 'ok');
    equal(await formField(page, fieldKey).inputValue(), theirs[fieldKey], `${key}: the stored record in the form`);
    equal(await card.locator('[data-role="conflict"]').count(), 0, `${key}: the bar gone`);
    // Saved again from the record as stored: accepted with its version.
    await formField(page, fieldKey).fill(typed);
    await saveForm(page);
    await waitUntil(async () => ({ ok: await card.isHidden() }), `${key}: saved`);
    equal(puts[puts.length - 1].version, 1, `${key}: the version read again is sent`);
    const stored = (await client.ok('GET', path)).find((r) => r.id === made.id) ||
      (await client.ok('GET', `${path}?ids=${made.id}`))[0];
    equal(stored[fieldKey], typed, `${key}: the second save stored`);
  }
  noPageErrors(ctx);
});

test('category and user forms send their version and recover from a conflict', async (ctx) => {
  const { client, page } = await signedInAdmin(ctx);
  const fruit = await client.ok('POST', '/api/item-categories', { name: '水果' });
  const catPuts = putBodies(page, /^\/api\/item-categories\/\d+$/);
  await navigate(page, 'item-categories', '商品分类');
  await tableRow(page, '水果').first().locator('[data-action="edit"]').click();
  const catName = page.locator('[data-role="form"] [data-field="name"]');
  await catName.fill('鲜果');
  await client.ok('PUT', `/api/item-categories/${fruit.id}`, { name: '时令水果', parent_id: 0, sort_order: 0, status: true,
    version: fruit.version });
  await page.click('[data-action="save"]');
  const catCard = page.locator('[data-role="form-card"]');
  await expectConflict(page, catCard);
  equal(catPuts[0].version, 0, 'category: version sent');
  equal(await catName.inputValue(), '鲜果', 'category: typed name kept');
  await catCard.locator('[data-conflict-reload]').click();
  await expectNotice(page, '已重新读取该记录，修改前请核对', 'ok');
  equal(await catName.inputValue(), '时令水果', 'category: stored name in the form');

  await client.ok('POST', '/api/users', { username: 'clerk', display_name: '店员', role: 'viewer', active: true,
    password: 'Clerk-Pass-123' });
  const clerk = (await client.ok('GET', '/api/users')).find((u) => u.username === 'clerk');
  const userPuts = putBodies(page, /^\/api\/users\/\d+$/);
  await navigate(page, 'users', '用户');
  await page.locator(`tr[data-username="clerk"] [data-action="edit"]`).click();
  const form = page.locator('[data-role="user-form"] form');
  await form.locator('[name="display_name"]').fill('收银员');
  await client.ok('PUT', `/api/users/${clerk.id}`, { username: 'clerk', display_name: '店长助理', role: 'operator', active: true,
    version: clerk.version });
  await form.locator('[data-action="save"]').click();
  const userCard = page.locator('[data-role="user-form"]');
  await expectConflict(page, userCard);
  equal(userPuts[0].version, clerk.version, 'user: version sent');
  equal(await form.locator('[name="display_name"]').inputValue(), '收银员', 'user: typed name kept');
  await userCard.locator('[data-conflict-reload]').click();
  await expectNotice(page, '已重新读取该记录，修改前请核对', 'ok');
  equal(await userCard.locator('[name="display_name"]').inputValue(), '店长助理', 'user: stored name in the form');
  equal(await userCard.locator('[name="role"]').inputValue(), 'operator', 'user: stored role in the form');

  // The toggle reads the row first and sends its version.
  await page.locator('[data-role="user-form"] [data-action="cancel"]').click();
  await page.locator(`tr[data-username="clerk"] [data-action="toggle"]`).click();
  await waitUntil(async () => ({ ok: userPuts.length === 2 }), 'toggle sent');
  ok(userPuts[1].version === clerk.version + 1, `toggle sends the fresh version: ${JSON.stringify(userPuts[1])}`);
  noPageErrors(ctx);
});
