// ------------------------------------------------------------ print templates
// printTemplatePage ("打印模板"): the templates of every print target (a
// document kind or a report from the server's catalogue), one editor card,
// and a live hint whether the visible columns fit the paper. The hint
// follows the server's page-fit plan: automatic columns count 18 mm, the
// scale never goes below 10 %, below 7 pt the text is hard to read.
// Dot-matrix presets are stored as CUSTOM paper with their size and shown
// as the preset again when a stored size matches.

var PRINT_PRESETS = { '241x140': { width: 241, height: 140 }, '241x93': { width: 241, height: 93 } };
var AUTO_COLUMN_MM = 18;
var MIN_SCALE_PERCENT = 10;

function presetOfTemplate(t) {
  var x = t || {};
  if (x.page_size !== 'CUSTOM') return x.page_size || 'A4';
  var w = Number(x.paper_width_mm);
  var h = Number(x.paper_height_mm);
  var keys = Object.keys(PRINT_PRESETS);
  for (var i = 0; i < keys.length; i++) {
    if (PRINT_PRESETS[keys[i]].width === w && PRINT_PRESETS[keys[i]].height === h) return keys[i];
  }
  return 'CUSTOM';
}

function numberOr(v, fallback) {
  if (v === null || v === undefined || String(v).trim() === '') return fallback;
  var n = Number(v);
  return Number.isFinite(n) ? n : fallback;
}

// The paper as the hint sees it: {width, height} in mm.
function hintPaperSize(o) {
  var size;
  if (Object.prototype.hasOwnProperty.call(PRINT_PRESETS, o.page_size)) {
    size = { width: PRINT_PRESETS[o.page_size].width, height: PRINT_PRESETS[o.page_size].height };
  } else if (o.page_size === 'A5') {
    size = { width: 148, height: 210 };
  } else if (o.page_size === 'CUSTOM') {
    size = { width: numberOr(o.width, 0) || 210, height: numberOr(o.height, 0) || 297 };
  } else {
    size = { width: 210, height: 297 };
  }
  if (o.orientation === 'LANDSCAPE') size = { width: size.height, height: size.width };
  return size;
}

// o: page_size (A4, A5, CUSTOM or a preset), orientation, paper_kind,
// scale_mode, margin, font, width, height, show_page_no, columns
// [{visible, width_mm}]. Returns the hint line.
function printLayoutHint(o) {
  var paper = hintPaperSize(o);
  var printable = Math.max(0, paper.width - 2 * numberOr(o.margin, 0));
  var table = 0;
  (o.columns || []).forEach(function (c) {
    if (!c || !c.visible) return;
    var w = numberOr(c.width_mm, 0);
    table += w > 0 ? w : AUTO_COLUMN_MM;
  });
  var text = '可打印宽 ' + printable + 'mm，当前可见列合计 ' + table + 'mm。';
  if (o.paper_kind === 'CONTINUOUS') {
    text += ' 连续纸固定原始尺寸与套打位置，不参与缩放。';
    if (table > printable) text += ' 超出 ' + (table - printable) + 'mm，请调整纸宽或精简列。';
  } else if (o.scale_mode === 'ORIGINAL') {
    text += ' 原始尺寸' + (table > printable ? '，超出 ' + (table - printable) + 'mm，打印/导出前会提示改横向或精简列。' : '，不会缩放。');
  } else if (table > printable) {
    var scale = Math.max(MIN_SCALE_PERCENT, Math.floor(printable * 100 / table));
    var hundredths = Math.round(numberOr(o.font, 10) * scale);   // font × scale, exact for whole points
    var font = (Math.round(hundredths / 10) / 10).toFixed(1);
    text += ' 将按 ' + scale + '% 缩放，字号约 ' + font + 'pt' + (hundredths < 700 ? '，低于 7pt，建议改横向或精简列。' : '。');
  } else {
    text += ' 宽度足够，按 100% 输出。';
  }
  if (o.show_page_no) text += ' 页码随打印引擎而定；网络版可在浏览器打印对话框勾选页眉和页脚。';
  return text;
}

function builtinColumnsOf(target) {
  var cols = target && target.builtin && Array.isArray(target.builtin.columns) ? target.builtin.columns : [];
  return cols.map(copyPrintColumn);
}

function copyPrintColumn(c) {
  return {
    column_key: c.column_key, visible: c.visible !== false, width_mm: numberOr(c.width_mm, 0),
    align: c.align || 'LEFT', font_size_pt: numberOr(c.font_size_pt, 0), bold: !!c.bold
  };
}

function printTemplatePage(mount) {
  var writable = can('print.template.write');
  var targets = [];
  var templates = [];
  var editing = null;    // the stored template in the editor, null for a new one
  var columns = [];      // the editor's working columns

  mount.innerHTML = '<div class="page-head"><div><h2>打印模板</h2>' +
    '<div class="page-sub">模板只保存纸张、页眉页脚与列显示；列来自目标注册表，每个目标可设一个默认模板</div></div>' +
    '<div class="page-actions"><select data-role="target-filter" aria-label="目标"></select>' +
    (writable ? '<button type="button" class="btn primary" data-action="create">新建模板</button>' : '') +
    '<button type="button" class="btn" data-action="refresh">刷新</button></div></div>' +
    '<div class="card" data-role="editor" hidden><div class="card-head"><span data-role="editor-title">新建模板</span>' +
    '<button type="button" class="btn small" data-action="copy-builtin">从内置默认复制列</button></div>' +
    '<form class="grid-form" data-role="template-form">' +
    fieldLabel('名称', '<input type="text" name="name" maxlength="100">') +
    fieldLabel('编码', '<input type="text" name="code" maxlength="50">') +
    fieldLabel('目标', '<select name="target"></select>') +
    fieldLabel('纸张', '<select name="page_size"><option value="A4">A4</option><option value="A5">A5</option>' +
      '<option value="241x140">针式 241×140 mm</option><option value="241x93">针式 241×93 mm</option>' +
      '<option value="CUSTOM">自定义</option></select>') +
    fieldLabel('方向', '<select name="orientation"><option value="PORTRAIT">纵向</option><option value="LANDSCAPE">横向</option></select>') +
    fieldLabel('纸张类别', '<select name="paper_kind"><option value="SHEET">单页纸</option>' +
      '<option value="CONTINUOUS">连续纸（针式）</option></select>') +
    fieldLabel('缩放', '<select name="scale_mode"><option value="FIT_WIDTH">按纸宽自适应</option>' +
      '<option value="ORIGINAL">原始尺寸</option></select>') +
    fieldLabel('页边距（mm）', '<input type="number" name="margin_mm" min="0" max="50" step="1">') +
    fieldLabel('字号（pt）', '<input type="number" name="font_size_pt" min="6" max="24" step="1">') +
    fieldLabel('纸张宽（mm）', '<input type="number" name="paper_width_mm" min="1" max="1000" step="1">', 'custom-size') +
    fieldLabel('纸张高（mm）', '<input type="number" name="paper_height_mm" min="1" max="1000" step="1">', 'custom-size') +
    fieldLabel('页眉文本', '<input type="text" name="header_text" maxlength="500" placeholder="可用 {title} {date} {doc_no} 等占位符">') +
    fieldLabel('页脚文本', '<input type="text" name="footer_text" maxlength="500" placeholder="纯文本，打印时按占位符替换">') +
    '<label class="checkbox"><input type="checkbox" name="show_page_no"> 显示页码</label>' +
    '<label class="checkbox"><input type="checkbox" name="is_default"> 设为该目标默认</label>' +
    '<label class="checkbox"><input type="checkbox" name="active"> 启用</label>' +
    '</form><div class="hint layout-hint" data-role="layout-hint"></div>' +
    '<div class="table-scroll"><table class="table print-columns" data-role="columns"></table></div>' +
    '<div class="form-actions"><button type="button" class="btn primary" data-action="save">保存</button>' +
    '<button type="button" class="btn" data-action="cancel">取消</button></div></div>' +
    '<div class="card"><div data-role="catalogue-state"></div>' +
    '<div class="table-scroll"><table class="table" data-role="templates"></table></div></div>';

  var filter = mount.querySelector('[data-role="target-filter"]');
  var editor = mount.querySelector('[data-role="editor"]');
  var form = mount.querySelector('[data-role="template-form"]');
  var hint = mount.querySelector('[data-role="layout-hint"]');
  var columnTable = mount.querySelector('[data-role="columns"]');
  var listTable = mount.querySelector('[data-role="templates"]');
  var e = form.elements;

  function targetValue(type, key) { return type + '|' + key; }

  function findTarget(value) {
    for (var i = 0; i < targets.length; i++) if (targetValue(targets[i].type, targets[i].key) === value) return targets[i];
    return null;
  }

  function targetOptions() {
    var groups = [['DOC', '单据'], ['REPORT', '报表']];
    return groups.map(function (g) {
      var list = targets.filter(function (t) { return t.type === g[0]; });
      if (!list.length) return '';
      return '<optgroup label="' + g[1] + '">' + list.map(function (t) {
        return '<option value="' + escapeHtml(targetValue(t.type, t.key)) + '">' + escapeHtml(t.name) + '</option>';
      }).join('') + '</optgroup>';
    }).join('');
  }

  function columnLabel(key) {
    var t = findTarget(e.target.value);
    var list = t && Array.isArray(t.columns) ? t.columns : [];
    for (var i = 0; i < list.length; i++) if (list[i].key === key) return list[i].label;
    return key;
  }

  // ------------------------------------------------------------ list

  var list = cardLoader(listTable, {
    load: function () { return api('GET', '/api/print-templates'); },
    received: function (rows) { templates = Array.isArray(rows) ? rows : []; },
    isEmpty: function () { return false; },
    show: function () { drawList(); }
  });

  function drawList() {
    var chosen = filter.value;
    var rows = templates.filter(function (t) { return !chosen || targetValue(t.target_type, t.target_key) === chosen; });
    if (!rows.length) {
      listTable.innerHTML = '<tbody><tr><td class="state empty" colspan="8">还没有模板，点「新建模板」时会从内置默认复制一份</td></tr></tbody>';
      return;
    }
    listTable.innerHTML = '<thead><tr><th>名称</th><th>编码</th><th>目标</th><th>默认</th><th>状态</th><th>版本</th>' +
      '<th>更新时间</th><th class="actions">操作</th></tr></thead><tbody>' + rows.map(function (t) {
      var target = findTarget(targetValue(t.target_type, t.target_key));
      var actions = writable ? '<button type="button" class="link" data-action="edit">编辑</button>' +
        (t.is_default ? '' : '<button type="button" class="link" data-action="set-default">设为默认</button>') +
        '<button type="button" class="link danger" data-action="delete">删除</button>' : '';
      return '<tr data-id="' + escapeHtml(t.id) + '" data-code="' + escapeHtml(t.code) + '">' + clipCell(t.name) + clipCell(t.code) +
        clipCell(target ? target.name : t.target_type + '/' + t.target_key) + '<td>' + (t.is_default ? '是' : '—') + '</td><td>' +
        (t.active === false ? '停用' : '启用') + '</td><td>' + escapeHtml(t.version) + '</td><td>' + escapeHtml(t.updated_at || '') +
        '</td><td class="actions">' + actions + '</td></tr>';
    }).join('') + '</tbody>';
  }

  // ---------------------------------------------------------- editor

  function hintInput() {
    return {
      page_size: e.page_size.value, orientation: e.orientation.value, paper_kind: e.paper_kind.value,
      scale_mode: e.scale_mode.value, margin: e.margin_mm.value, font: e.font_size_pt.value,
      width: e.paper_width_mm.value, height: e.paper_height_mm.value, show_page_no: e.show_page_no.checked,
      columns: columns
    };
  }

  function refreshHint() { hint.textContent = printLayoutHint(hintInput()); }

  function updateCustomSize() {
    var preset = PRINT_PRESETS[e.page_size.value];
    if (preset) {
      e.paper_width_mm.value = String(preset.width);
      e.paper_height_mm.value = String(preset.height);
      e.paper_kind.value = 'CONTINUOUS';
    } else if (e.page_size.value === 'A4' || e.page_size.value === 'A5') {
      e.paper_kind.value = 'SHEET';
    }
    var custom = e.page_size.value === 'CUSTOM';
    Array.prototype.forEach.call(form.querySelectorAll('.custom-size'), function (f) { f.hidden = !custom; });
    refreshHint();
  }

  function drawColumns() {
    if (!columns.length) {
      columnTable.innerHTML = '<tbody><tr><td class="state empty" colspan="8">请先选择打印目标</td></tr></tbody>';
      refreshHint();
      return;
    }
    columnTable.innerHTML = '<thead><tr><th>显示</th><th>列</th><th>宽度（mm，0 自动）</th><th>对齐</th><th>字号（0 跟随）</th>' +
      '<th>加粗</th><th></th><th></th></tr></thead><tbody>' + columns.map(function (c, i) {
      return '<tr data-i="' + i + '" data-key="' + escapeHtml(c.column_key) + '">' +
        '<td><input type="checkbox" data-c="visible"' + (c.visible ? ' checked' : '') + '></td>' +
        '<td>' + escapeHtml(columnLabel(c.column_key)) + '<div class="page-sub">' + escapeHtml(c.column_key) + '</div></td>' +
        '<td><input type="number" data-c="width_mm" min="0" max="500" step="1" value="' + escapeHtml(c.width_mm) + '"></td>' +
        '<td><select data-c="align">' + [['LEFT', '左'], ['CENTER', '中'], ['RIGHT', '右']].map(function (a) {
          return '<option value="' + a[0] + '"' + (c.align === a[0] ? ' selected' : '') + '>' + a[1] + '</option>';
        }).join('') + '</select></td>' +
        '<td><input type="number" data-c="font_size_pt" min="0" max="24" step="1" value="' + escapeHtml(c.font_size_pt) + '"></td>' +
        '<td><input type="checkbox" data-c="bold"' + (c.bold ? ' checked' : '') + '></td>' +
        '<td><button type="button" class="link" data-move="-1"' + (i === 0 ? ' disabled' : '') + '>上移</button></td>' +
        '<td><button type="button" class="link" data-move="1"' + (i === columns.length - 1 ? ' disabled' : '') + '>下移</button></td></tr>';
    }).join('') + '</tbody>';
    refreshHint();
  }

  // Copies the table back into the working list.
  function readColumns() {
    Array.prototype.forEach.call(columnTable.querySelectorAll('tbody tr[data-i]'), function (tr) {
      var c = columns[Number(tr.getAttribute('data-i'))];
      if (!c) return;
      c.visible = tr.querySelector('[data-c="visible"]').checked;
      c.width_mm = numberOr(tr.querySelector('[data-c="width_mm"]').value, 0);
      c.align = tr.querySelector('[data-c="align"]').value;
      c.font_size_pt = numberOr(tr.querySelector('[data-c="font_size_pt"]').value, 0);
      c.bold = tr.querySelector('[data-c="bold"]').checked;
    });
  }

  function openEditor(t) {
    editing = t || null;
    editor.hidden = false;
    mount.querySelector('[data-role="editor-title"]').textContent = t ? '编辑模板' : '新建模板';
    e.target.innerHTML = targetOptions();
    e.target.disabled = !!t;
    e.name.value = t ? t.name || '' : '';
    e.code.value = t ? t.code || '' : '';
    if (t) e.target.value = targetValue(t.target_type, t.target_key);
    else e.target.value = filter.value || (targets[0] ? targetValue(targets[0].type, targets[0].key) : '');
    e.page_size.value = t ? presetOfTemplate(t) : 'A4';
    e.orientation.value = t && t.orientation ? t.orientation : 'PORTRAIT';
    e.margin_mm.value = String(t ? numberOr(t.margin_mm, 12) : 12);
    e.font_size_pt.value = String(t ? numberOr(t.font_size_pt, 10) : 10);
    e.paper_width_mm.value = String(t ? numberOr(t.paper_width_mm, 0) : 0);
    e.paper_height_mm.value = String(t ? numberOr(t.paper_height_mm, 0) : 0);
    e.header_text.value = t ? t.header_text || '' : '';
    e.footer_text.value = t ? t.footer_text || '' : '';
    e.show_page_no.checked = t ? !!t.show_page_no : true;
    e.is_default.checked = t ? !!t.is_default : false;
    e.active.checked = t ? t.active !== false : true;
    updateCustomSize();
    // A stored template keeps its own paper kind, even on a preset.
    if (t) e.paper_kind.value = t.paper_kind || 'SHEET';
    e.scale_mode.value = t && t.scale_mode ? t.scale_mode : 'FIT_WIDTH';
    columns = t ? (t.columns || []).map(copyPrintColumn) : builtinColumnsOf(findTarget(e.target.value));
    drawColumns();
    if (editor.scrollIntoView) editor.scrollIntoView({ block: 'nearest' });
  }

  function closeEditor() {
    editor.hidden = true;
    editing = null;
    columns = [];
  }

  function save(button) {
    readColumns();
    var target = findTarget(e.target.value);
    if (!target) { showNotice('请选择打印目标', 'error'); return; }
    if (e.name.value.trim() === '' || e.code.value.trim() === '') { showNotice('请填写模板名称与编码', 'error'); return; }
    var preset = PRINT_PRESETS[e.page_size.value];
    var body = {
      name: e.name.value.trim(), code: e.code.value.trim(), target_type: target.type, target_key: target.key,
      page_size: preset ? 'CUSTOM' : e.page_size.value, orientation: e.orientation.value, paper_kind: e.paper_kind.value,
      scale_mode: e.scale_mode.value,
      paper_width_mm: preset ? preset.width : numberOr(e.paper_width_mm.value, 0),
      paper_height_mm: preset ? preset.height : numberOr(e.paper_height_mm.value, 0),
      margin_mm: numberOr(e.margin_mm.value, 0), font_size_pt: numberOr(e.font_size_pt.value, 10),
      header_text: e.header_text.value, footer_text: e.footer_text.value, show_page_no: e.show_page_no.checked,
      is_default: e.is_default.checked, active: e.active.checked,
      columns: columns.map(copyPrintColumn)
    };
    var was = editing;
    if (was) body.version = was.version;
    button.disabled = true;
    (was ? api('PUT', '/api/print-templates/' + was.id, body) : api('POST', '/api/print-templates', body))
      .then(function () {
        showNotice(was ? '模板已保存' : '模板已创建', 'ok');
        closeEditor();
        return list.reload().catch(function () {});
      }, function (err) { showNotice(errorText(err), 'error'); })
      .finally(function () { button.disabled = false; });
  }

  function templateOf(tr) {
    var id = tr ? tr.getAttribute('data-id') : null;
    for (var i = 0; i < templates.length; i++) if (String(templates[i].id) === String(id)) return templates[i];
    return null;
  }

  form.addEventListener('submit', function (event) { event.preventDefault(); });
  form.addEventListener('change', function (event) {
    var name = event.target.name;
    if (name === 'page_size') updateCustomSize();
    else if (name === 'target') {
      if (!editing) {
        columns = builtinColumnsOf(findTarget(e.target.value));
        drawColumns();
      }
    } else refreshHint();
  });
  form.addEventListener('input', function () { refreshHint(); });
  columnTable.addEventListener('input', function () { readColumns(); refreshHint(); });
  columnTable.addEventListener('change', function () { readColumns(); refreshHint(); });
  columnTable.addEventListener('click', function (event) {
    var move = event.target.closest('[data-move]');
    if (!move || move.disabled) return;
    readColumns();
    var i = Number(move.closest('tr').getAttribute('data-i'));
    var j = i + Number(move.getAttribute('data-move'));
    if (j < 0 || j >= columns.length) return;
    var tmp = columns[i];
    columns[i] = columns[j];
    columns[j] = tmp;
    drawColumns();
  });
  filter.addEventListener('change', drawList);

  mount.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action]');
    if (!target || !mount.contains(target) || target.disabled) return;
    var action = target.getAttribute('data-action');
    var t = templateOf(target.closest('tr[data-id]'));
    if (action === 'refresh') {
      list.reload().catch(function () {});
    } else if (action === 'create') {
      openEditor(null);
    } else if (action === 'cancel') {
      closeEditor();
    } else if (action === 'save') {
      save(target);
    } else if (action === 'copy-builtin') {
      columns = builtinColumnsOf(findTarget(e.target.value));
      drawColumns();
      showNotice('已按内置默认重置列', 'ok');
    } else if (action === 'edit' && t) {
      openEditor(t);
    } else if (action === 'set-default' && t) {
      api('POST', '/api/print-templates/' + t.id + '/default').then(function () {
        showNotice('已设为默认模板', 'ok');
        return list.reload().catch(function () {});
      }, function (err) { showNotice(errorText(err), 'error'); });
    } else if (action === 'delete' && t) {
      askConfirm('确认删除模板「' + t.name + '」？删除后该目标回退到内置默认。', { okText: '删除', cancelText: '取消' })
        .then(function (yes) {
          if (!yes) return;
          return api('DELETE', '/api/print-templates/' + t.id).then(function () {
            if (editing && String(editing.id) === String(t.id)) closeEditor();
            showNotice('模板已删除', 'ok');
            return list.reload().catch(function () {});
          }, function (err) { showNotice(errorText(err), 'error'); });
        });
    }
  });

  // The catalogue first: the list names targets from it.
  var catalogueState = mount.querySelector('[data-role="catalogue-state"]');
  var catalogue = cardLoader(catalogueState, {
    load: function () { return api('GET', '/api/print/targets'); },
    isEmpty: function () { return false; },
    received: function (rows) { targets = Array.isArray(rows) ? rows : []; },
    show: function () { catalogueState.innerHTML = ''; },
    retry: function () { return start(); }
  });

  function start() {
    return catalogue.reload().then(function () {
      filter.innerHTML = '<option value="">全部目标</option>' + targetOptions();
      return list.reload();
    }).catch(function () {});
  }

  return start();
}

registerFixedPage('print-templates', printTemplatePage);

exportForTests({
  printLayoutHint: printLayoutHint, presetOfTemplate: presetOfTemplate, hintPaperSize: hintPaperSize,
  builtinColumnsOf: builtinColumnsOf
});
