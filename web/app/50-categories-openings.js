// ------------------------------------------- item categories and openings
// itemCategoryPage ("商品分类"): the category tree, three levels offered.
// openingPage ("期初导入"): the four kinds of opening balances imported from
// spreadsheets, each while the ledger still allows it.

var FULL_WIDTH_SPACE = '\u3000';

// The parent choices of the category form. rows: the server's tree order;
// editing: the edited row or null; parentId: the parent to preselect.
// Offers "一级分类" (0) and every category of depth 1 or 2, without the
// edited category and its subtree; an edited category whose parent is not
// among them keeps it through "当前上级", so saving never moves it unasked.
function categoryParentChoices(rows, editing, parentId) {
  var choices = [{ value: 0, label: '一级分类' }];
  (Array.isArray(rows) ? rows : []).forEach(function (r) {
    var depth = Number(r.depth) || 1;
    if (depth > 2) return;
    if (editing && String(r.path || '').indexOf(String(editing.path || '')) === 0) return;
    choices.push({ value: Number(r.id), label: new Array(depth).join(FULL_WIDTH_SPACE) + r.name });
  });
  var selected = Number(parentId) || 0;
  var known = choices.some(function (c) { return c.value === selected; });
  if (!known) choices.push({ value: selected, label: '当前上级' });
  return { choices: choices, selected: selected };
}

function categoryRowHtml(row, writable) {
  var depth = Number(row.depth) || 1;
  var actions = '';
  if (writable) {
    actions = '<td class="actions">' +
      (depth <= 2 ? '<button type="button" class="link" data-action="add-child">新增子分类</button>' : '') +
      '<button type="button" class="link" data-action="edit">编辑</button>' +
      '<button type="button" class="link danger" data-action="delete">删除</button></td>';
  }
  return '<tr data-id="' + escapeHtml(row.id) + '">' +
    clipCell(new Array(depth).join(FULL_WIDTH_SPACE) + row.name) +
    '<td class="num">' + escapeHtml(row.item_count === undefined ? '' : row.item_count) + '</td>' +
    '<td class="num">' + escapeHtml(row.sort_order === undefined ? '' : row.sort_order) + '</td>' +
    '<td>' + (row.status ? '启用' : '停用') + '</td>' + actions + '</tr>';
}

function itemCategoryPage(mount) {
  var writable = can('item.write');
  var page = { rows: [], editing: null };
  mount.innerHTML = '<div class="page-head"><div><h2>商品分类</h2>' +
    '<div class="page-sub">最多三层；停用分类不再出现在新建商品的下拉中，已归属的商品照常显示</div></div>' +
    '<div class="page-actions"><button type="button" class="btn" data-action="refresh">刷新</button>' +
    (writable ? '<button type="button" class="btn primary" data-action="create">新增一级分类</button>' : '') +
    '</div></div>' +
    '<div class="card" data-role="form-card" hidden><div class="card-head" data-role="form-title"></div>' +
    '<form class="grid-form" data-role="form" novalidate>' +
    '<label class="field"><span>上级分类</span><select data-field="parent_id"></select></label>' +
    '<label class="field"><span>分类名称 *</span><input type="text" data-field="name"></label>' +
    '<label class="field"><span>排序</span><input type="number" step="1" data-field="sort_order"></label>' +
    '<label class="checkbox"><input type="checkbox" data-field="status"> 启用</label></form>' +
    '<div class="form-actions"><button type="button" class="btn primary" data-action="save">保存</button>' +
    '<button type="button" class="btn" data-action="cancel">取消</button></div></div>' +
    '<div class="card"><div class="table-scroll"><table class="table" data-role="table"></table></div></div>';

  var formCard = mount.querySelector('[data-role="form-card"]');
  var form = mount.querySelector('[data-role="form"]');
  var table = mount.querySelector('[data-role="table"]');
  function field(key) { return form.querySelector('[data-field="' + key + '"]'); }

  var list = cardLoader(table, {
    load: function () { return api('GET', '/api/item-categories'); },
    received: function (rows) { page.rows = Array.isArray(rows) ? rows : []; },
    show: function (rows) {
      table.innerHTML = '<thead><tr><th>分类名称</th><th>商品数</th><th>排序</th><th>状态</th>' +
        (writable ? '<th class="actions">操作</th>' : '') + '</tr></thead><tbody>' +
        rows.map(function (r) { return categoryRowHtml(r, writable); }).join('') + '</tbody>';
    },
    emptyText: '还没有分类，先建一个一级分类',
    colspan: writable ? 5 : 4,
    retry: function () { return reload(); }
  });

  function reload() {
    return list.reload().catch(function (err) { showNotice(errorText(err), 'error'); });
  }

  function openForm(editing, parentId) {
    page.editing = editing;
    var plan = categoryParentChoices(page.rows, editing, editing ? editing.parent_id : parentId);
    field('parent_id').innerHTML = plan.choices.map(function (c) {
      return '<option value="' + escapeHtml(c.value) + '"' + (c.value === plan.selected ? ' selected' : '') + '>' +
        escapeHtml(c.label) + '</option>';
    }).join('');
    field('name').value = editing ? editing.name : '';
    field('sort_order').value = editing ? String(editing.sort_order || 0) : '0';
    field('status').checked = editing ? !!editing.status : true;
    mount.querySelector('[data-role="form-title"]').textContent = editing ? '编辑分类' : '新增分类';
    clearVersionConflict(formCard);
    formCard.hidden = false;
    field('name').focus();
  }

  function closeForm() {
    clearVersionConflict(formCard);
    formCard.hidden = true;
    page.editing = null;
  }

  // The category as stored now, into the form (after a version conflict).
  function rereadCategory(id) {
    return api('GET', '/api/item-categories').then(function (rows) {
      page.rows = Array.isArray(rows) ? rows : [];
      var row = page.rows.filter(function (r) { return Number(r.id) === Number(id); })[0];
      if (!row) {
        closeForm();
        throw new Error('该分类已被删除');
      }
      openForm(row, 0);
    });
  }

  function save(button) {
    var name = field('name').value.trim();
    if (!name) { showNotice('分类名称不能为空', 'error'); return Promise.resolve(); }
    var sort = intFieldValue(field('sort_order').value, 1);
    if (sort === FRACTION || Number.isNaN(sort)) { showNotice('排序必须是整数', 'error'); return Promise.resolve(); }
    var payload = {
      parent_id: Number(field('parent_id').value) || 0,
      name: name,
      sort_order: sort === null || sort === undefined ? 0 : sort,
      status: field('status').checked
    };
    var editing = page.editing;
    if (editing && editing.version !== undefined) payload.version = editing.version;
    button.disabled = true;
    var request = editing ? api('PUT', '/api/item-categories/' + editing.id, payload)
      : api('POST', '/api/item-categories', payload);
    return request.then(function () {
      closeForm();
      showNotice('');
      return reload();
    }, function (err) {
      if (!isVersionConflict(err) || !editing) {
        showNotice(errorText(err), 'error');
        return;
      }
      showVersionConflict(formCard, function () { return rereadCategory(editing.id); });
      reload();
    }).finally(function () { button.disabled = false; });
  }

  function remove(row) {
    return askConfirm('确认删除分类「' + row.name + '」？', { okText: '确定', cancelText: '取消' }).then(function (yes) {
      if (!yes) return null;
      return api('DELETE', '/api/item-categories/' + row.id).then(function () {
        if (page.editing && Number(page.editing.id) === Number(row.id)) closeForm();
        return reload();
      }, function (err) { showNotice(errorText(err), 'error'); });
    });
  }

  mount.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action]');
    if (!target || !mount.contains(target)) return;
    var tr = target.closest('tr[data-id]');
    var row = tr ? page.rows.filter(function (r) { return String(r.id) === tr.getAttribute('data-id'); })[0] : null;
    switch (target.getAttribute('data-action')) {
      case 'refresh': reload(); break;
      case 'create': openForm(null, 0); break;
      case 'add-child': if (row) openForm(null, row.id); break;
      case 'edit': if (row) openForm(row, 0); break;
      case 'delete': if (row) remove(row); break;
      case 'save': save(target); break;
      case 'cancel': closeForm(); break;
      default: break;
    }
  });
  form.addEventListener('submit', function (event) { event.preventDefault(); });
  return list.reload();
}

registerFixedPage('item-categories', itemCategoryPage);

// ------------------------------------------------------- opening balances

function openingConfirmText(fileName) {
  return '将从「' + fileName + '」导入期初。\n\n· 导入前会自动备份数据库，备份失败则中止；\n' +
    '· 整批校验，任何一行有错误都不会写入；\n· 库存期初会生成「其他入库 + 期初」并直接审核。\n\n确认开始导入？';
}

function openingDoneText(p) {
  var text = '导入完成：写入 ' + (p.inserted || 0) + ' 条；导入前已备份为 ' + (p.backup || '') + '。';
  var docs = Array.isArray(p.doc_nos) ? p.doc_nos : [];
  if (docs.length) text += '期初单据：' + docs.join('、');
  return text;
}

// The row list of a refused import: the first 100 problems, no download.
function openingErrorText(payload) {
  var errors = payload.errors;
  var message = payload.message || '共 ' + errors.length + ' 行有问题，未导入任何数据';
  return message + '\n\n' + errors.slice(0, 100).map(importErrorLine).join('\n');
}

// Receivable and payable openings date each row; the server takes dates in
// this range only.
var OPENING_DATE_MIN = '1970-01-01';

function openingDateHint(kind) {
  if (kind !== 'receivable' && kind !== 'payable') return '';
  return '<p class="hint" data-role="opening-dates">业务日期与到期日期应在 ' + OPENING_DATE_MIN + ' 至 ' + BIZ_DATE_MAX +
    ' 之间，到期日期可留空</p>';
}

function openingPage(mount) {
  var page = { busy: false };
  mount.innerHTML = '<div class="page-head"><div><h2>期初导入</h2>' +
    '<div class="page-sub">只做库存、应收、应付、资金账户四类期初；有业务流水后不再允许导入，需要重来须清空数据目录重建</div></div>' +
    '<div class="page-actions"><button type="button" class="btn" data-action="refresh">刷新</button></div></div>' +
    '<div data-role="kinds"></div>';
  var holder = mount.querySelector('[data-role="kinds"]');

  var status = cardLoader(holder, {
    load: function () { return api('GET', '/api/openings/status'); },
    show: function (kinds) {
      holder.innerHTML = kinds.map(function (k) {
        return '<div class="card" data-kind="' + escapeHtml(k.kind) + '"><div class="card-head"><span>' + escapeHtml(k.label) +
          '</span><div class="page-actions"><button type="button" class="btn small" data-action="template">下载模板</button>' +
          '<button type="button" class="btn small primary" data-action="import"' + (k.allowed ? '' : ' disabled') +
          '>导入</button></div></div><p class="hint" data-role="opening-state">' +
          escapeHtml(k.allowed ? '可导入' : k.reason || '') + '</p>' + openingDateHint(k.kind) + '</div>';
      }).join('');
    },
    emptyText: '暂无数据',
    retry: function () { return reload(); }
  });

  function reload() {
    return status.reload().catch(function (err) { showNotice(errorText(err), 'error'); });
  }

  function upload(kind, file, button) {
    return askConfirm(openingConfirmText(file.name), { okText: '开始导入', cancelText: '取消' }).then(function (yes) {
      if (!yes) return null;
      page.busy = true;
      button.disabled = true;
      pendingWrites += 1;
      return importFile('/api/openings/' + encodeURIComponent(kind) + '/import', file,
        function (text) { button.textContent = text; })
        .then(function (answer) {
          var payload = answer.payload || {};
          if (answer.ok) {
            showNotice(openingDoneText(payload), 'ok');
            return status.reload().catch(function () {}).then(function () { showNotice(openingDoneText(payload), 'ok'); });
          }
          if (Array.isArray(payload.errors) && payload.errors.length) return askAlert(openingErrorText(payload));
          showNotice(payload.message || '导入失败（HTTP ' + answer.status + '）', 'error');
          return null;
        }, function (err) { showNotice(errorText(err), 'error'); })
        .finally(function () {
          pendingWrites -= 1;
          page.busy = false;
          button.textContent = '导入';
          button.disabled = false;
        });
    });
  }

  function chooseFile(kind, button) {
    if (page.busy) return;
    // A fresh chooser each time, so the same file can be chosen again.
    var picker = document.createElement('input');
    picker.type = 'file';
    picker.accept = '.xlsx';
    picker.style.display = 'none';
    picker.addEventListener('change', function () {
      var file = picker.files && picker.files[0];
      picker.remove();
      if (file) upload(kind, file, button);
    });
    document.body.appendChild(picker);
    picker.click();
  }

  mount.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action]');
    if (!target || !mount.contains(target)) return;
    var card = target.closest('[data-kind]');
    var kind = card ? card.getAttribute('data-kind') : '';
    switch (target.getAttribute('data-action')) {
      case 'refresh': reload(); break;
      case 'template': reportExport(downloadXlsx('/api/openings/' + encodeURIComponent(kind) + '/template'), '已下载模板'); break;
      case 'import': chooseFile(kind, target); break;
      default: break;
    }
  });
  return status.reload();
}

registerFixedPage('openings', openingPage);

exportForTests({ categoryParentChoices: categoryParentChoices, openingDoneText: openingDoneText,
  openingErrorText: openingErrorText });
