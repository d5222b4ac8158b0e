// ------------------------------------------------- list-and-form pages

function optionLabel(option) {
  if (!option) return '';
  if (option.full_name) return String(option.full_name);
  var parts = [option.code, option.name]
    .map(function (p) { return p === null || p === undefined ? '' : String(p); })
    .filter(function (p) { return p !== ''; });
  if (parts.length) return parts.join(' ');
  return String(option.id);
}

function optionIndent(option) {
  var depth = Number(option && option.depth) || 1;
  return depth > 1 ? '\u3000'.repeat(depth - 1) : '';
}

function filterQuery(values) {
  var pairs = [];
  Object.keys(values).forEach(function (key) {
    var v = values[key] === null || values[key] === undefined ? '' : String(values[key]).trim();
    if (v !== '') pairs.push(encodeURIComponent(key) + '=' + encodeURIComponent(v));
  });
  return pairs.length ? '?' + pairs.join('&') : '';
}

function numberText(n) {
  return String(Math.round(n * 10000) / 10000);
}

// Decimal places a field's scale allows: 1 whole numbers, 100 two decimals.
function scaleDecimals(scale) {
  var s = Number(scale) || 1;
  var d = 0;
  while (s >= 10 && d < 8) { s /= 10; d += 1; }
  return d;
}

// A stored integer as the text its field shows: 123456 at scale 100 is
// "1234.56", exactly.
function scaledText(value, scale) {
  var big = toBigInt(value);
  if (big === null) return value === null || value === undefined ? '' : String(value);
  var d = scaleDecimals(scale);
  if (d === 0) return big.toString();
  var neg = big < 0n;
  var abs = neg ? -big : big;
  var unit = 10n ** BigInt(d);
  var frac = (abs % unit).toString().padStart(d, '0').replace(/0+$/, '');
  return (neg ? '-' : '') + (abs / unit).toString() + (frac ? '.' + frac : '');
}

// Marks an integer field given more decimals than it stores.
var FRACTION = { fraction: true };

// An integer field read exactly from its text, in stored units (the text
// times the scale): empty is 0, a fraction beyond the scale is FRACTION
// (refused, never rounded: 1.5 decimal places must not become 2), anything
// that is not a plain decimal number is NaN.
function intFieldValue(text, scale) {
  var t = text === null || text === undefined ? '' : String(text).trim();
  if (t === '') return 0;
  var decimals = scaleDecimals(scale);
  if (!/^-?(\d+(\.\d*)?|\.\d+)$/.test(t)) return NaN;
  var exact = scaledDecimal(t, decimals, { allowNegative: true });
  if (exact === null) return /^-?\d{0,15}(\.\d*)?$/.test(t) ? FRACTION : NaN;
  var n = safeNumber(exact);
  return n === null ? NaN : n;
}

// First problem of a form's values in field order, or ''.
function validateFormValues(fields, values) {
  for (var i = 0; i < fields.length; i++) {
    var f = fields[i];
    var v = values[f.key];
    if (f.required && (v === '' || v === 0 || v === false || v === null || v === undefined)) {
      return f.label + '不能为空';
    }
    if (f.type !== 'int') continue;
    var scale = Number(f.scale) || 1;
    if (v === FRACTION) {
      var places = scaleDecimals(scale);
      return f.label + (places === 0 ? '应为整数，不能有小数' : '最多 ' + places + ' 位小数');
    }
    var hasMin = f.min !== undefined && f.min !== null;
    var hasMax = f.max !== undefined && f.max !== null;
    var whole = typeof v === 'number' && Number.isSafeInteger(v);
    var below = whole && hasMin && v < f.min;
    var above = whole && hasMax && v > f.max;
    if (whole && !below && !above) continue;
    if (hasMin && hasMax) return f.label + '应在 ' + numberText(f.min / scale) + '–' + numberText(f.max / scale) + ' 之间';
    if (below) return f.label + '不能小于 ' + numberText(f.min / scale);
    if (above) return f.label + '不能大于 ' + numberText(f.max / scale);
    return f.label + (scale === 1 ? '应为整数' : '应为数字');
  }
  return '';
}

function importConfirmText(fileName, def) {
  var keyLabel = def.key === 'item' ? '商品编码' : '编码';
  return '将从「' + fileName + '」导入' + def.title + '。\n\n' +
    '· 导入前会自动备份数据库，备份失败则中止导入；\n' +
    '· 空单元格一律保持原值，已有记录的「启用」留空不会被改成启用；\n' +
    '· 按' + keyLabel + '匹配，已存在则更新，不存在则新增；\n' +
    '· 单次最多 5000 行、5MB，任何一行有错误都会整批拒绝。\n\n' +
    '确认开始导入？';
}

function importErrorLine(e) {
  return '第 ' + (e && e.row !== undefined ? e.row : '') + ' 行 · ' + (e && e.column ? e.column : '') + '：' +
    (e && e.reason ? e.reason : '');
}

function importErrorDialogText(message, errors) {
  var lines = errors.slice(0, 100).map(importErrorLine);
  var text = (message || '') + '\n\n' + lines.join('\n');
  if (errors.length > 100) text += '\n…另有 ' + (errors.length - 100) + ' 条未显示';
  return text + '\n\n是否下载完整错误清单？';
}

function importErrorsCsv(errors) {
  var lines = ['行号,列名,原因'];
  errors.forEach(function (e) {
    lines.push([csvField(e && e.row), csvField(e && e.column), csvField(e && e.reason)].join(','));
  });
  return lines.join('\r\n');
}

function cellText(column, row) {
  var v = row[column.key];
  switch (column.type) {
    case 'bool': return v ? '是' : '否';
    case 'money': return money(v);
    case 'percent_bp': return money(v) + '%';
    case 'option': return optionText(column.options, v);
    default: return v === null || v === undefined ? '' : String(v);
  }
}

// The label of a stored code among fixed options; an unknown code shows as is.
function optionText(options, value) {
  var list = options || [];
  for (var i = 0; i < list.length; i++) if (list[i].value === value) return list[i].label;
  return value === null || value === undefined ? '' : String(value);
}

// Fund accounts: the five kinds by their Chinese names (the server keeps the
// codes) and the opening balance in yuan like every other money field.
var FUND_ACCOUNT_KINDS = [
  { value: 'CASH', label: '现金' }, { value: 'BANK', label: '银行' }, { value: 'WECHAT', label: '微信' },
  { value: 'ALIPAY', label: '支付宝' }, { value: 'OTHER', label: '其他' }
];

function fundAccountDefinition(def) {
  function adjust(f) {
    if (f.key === 'kind') return Object.assign({}, f, { label: '类型', options: FUND_ACCOUNT_KINDS });
    if (f.key === 'opening_cents') return Object.assign({}, f, { label: '期初余额（元）', scale: 100 });
    return f;
  }
  var changed = Object.assign({}, def);
  changed.fields = (def.fields || []).map(adjust);
  changed.columns = (def.columns || []).map(function (c) {
    if (c.key === 'kind') return Object.assign({}, c, { label: '类型', type: 'option', options: FUND_ACCOUNT_KINDS });
    if (c.key === 'opening_cents') return Object.assign({}, c, { label: '期初余额（元）', type: 'money' });
    return c;
  });
  return changed;
}

// Generated definitions with adjustments the schema cannot express.
var DEFINITION_ADJUSTMENTS = { fund_account: fundAccountDefinition };

var LIST_PAGE_SIZE = 50;

// "第 51–100 条", with "，共 N 条" when the whole count is known.
function listPageText(offset, shown, total) {
  var text = shown ? '第 ' + (offset + 1) + '–' + (offset + shown) + ' 条' : '';
  if (total !== null && total !== undefined) text += (text ? '，' : '') + '共 ' + total + ' 条';
  return text;
}

function crudPage(mount, givenDef) {
  var def = DEFINITION_ADJUSTMENTS[givenDef.key] ? DEFINITION_ADJUSTMENTS[givenDef.key](givenDef) : givenDef;
  var perms = def.permissions || {};
  var writable = can(perms.write);
  var fields = def.fields || [];
  var columns = def.columns || [];
  var filters = def.filters || [];
  var page = {
    rows: [],
    editingId: 0,
    editingRow: null,
    options: {},        // optionsApi -> records, read once per mount
    extraBound: false,
    filtersFilled: false,
    importing: false,
    all: [],            // browser paging: the whole list as last read
    offset: 0,
    more: false,        // server paging: rows after this page
    listedFilters: null // the filters of the last list read
  };
  var serverPaging = def.paging === 'server';
  var pageSize = Number(def.pageSize) || LIST_PAGE_SIZE;

  var actions = '';
  if (def.importable) {
    if (can(perms.read)) {
      actions += '<button type="button" class="btn" data-action="template">下载模板</button>' +
        '<button type="button" class="btn" data-action="export-xlsx">导出 Excel</button>' +
        '<button type="button" class="btn" data-action="export-csv">导出 CSV</button>';
    }
    if (writable) actions += '<button type="button" class="btn" data-action="import">导入</button>';
  }
  if (typeof def.headActions === 'function') actions += def.headActions() || '';
  actions += '<button type="button" class="btn" data-action="refresh">刷新</button>';
  // Write buttons only for users who may write; the server checks again.
  if (writable) actions += '<button type="button" class="btn primary" data-action="create">新增</button>';

  var html = '<div class="page-head"><div><h2>' + escapeHtml(def.title) + '</h2>' +
    (def.subtitle ? '<div class="page-sub">' + escapeHtml(def.subtitle) + '</div>' : '') + '</div>' +
    '<div class="page-actions">' + actions + '</div></div>' +
    '<div class="card" data-role="form-card" hidden>' +
    '<div class="card-head" data-role="form-title"></div>' +
    '<form class="grid-form" data-role="form" novalidate></form>' +
    '<div data-role="form-extra"></div>' +
    '<div class="form-actions"><button type="button" class="btn primary" data-action="save">保存</button>' +
    '<button type="button" class="btn" data-action="cancel">取消</button></div></div>';
  if (filters.length) {
    html += '<div class="card filters" data-role="filters">';
    filters.forEach(function (f) {
      html += '<label class="field"><span>' + escapeHtml(f.label) + '</span>';
      if (f.optionsApi || f.options) {
        html += '<select data-filter="' + escapeHtml(f.key) + '"></select>';
      } else {
        html += '<input type="text" data-filter="' + escapeHtml(f.key) + '" placeholder="' +
          escapeHtml(f.placeholder || '') + '">';
      }
      html += '</label>';
    });
    html += '<button type="button" class="btn" data-action="reset-filters">重置</button></div>';
  }
  html += '<div class="card"><table class="table" data-role="table"></table>' +
    '<div class="pager" data-role="pager" hidden><button type="button" class="btn small" data-action="page-prev">上一页</button>' +
    '<span data-role="page-text"></span>' +
    '<button type="button" class="btn small" data-action="page-next">下一页</button></div></div>';
  mount.innerHTML = html;

  var formCard = mount.querySelector('[data-role="form-card"]');
  var form = mount.querySelector('[data-role="form"]');
  var formExtra = mount.querySelector('[data-role="form-extra"]');
  var table = mount.querySelector('[data-role="table"]');
  var filterCard = mount.querySelector('[data-role="filters"]');
  var pager = mount.querySelector('[data-role="pager"]');

  function readOptions(apiPath) {
    if (page.options[apiPath]) return Promise.resolve(page.options[apiPath]);
    return api('GET', apiPath).then(function (list) {
      page.options[apiPath] = Array.isArray(list) ? list : [];
      return page.options[apiPath];
    });
  }

  function fillFilters() {
    if (!filterCard) return Promise.resolve();
    return Promise.all(filters.map(function (f) {
      var select = filterCard.querySelector('[data-filter="' + cssEscape(f.key) + '"]');
      var previous = select.value;
      if (f.optionsApi) {
        return readOptions(f.optionsApi).then(function (list) {
          var opts = '<option value="">' + escapeHtml(f.allLabel || '全部') + '</option>';
          if (f.zeroLabel) opts += '<option value="0">' + escapeHtml(f.zeroLabel) + '</option>';
          list.forEach(function (o) {
            if (o.status === false) return;
            opts += '<option value="' + escapeHtml(o.id) + '">' + escapeHtml(optionIndent(o) + optionLabel(o)) + '</option>';
          });
          select.innerHTML = opts;
          select.value = previous;
          if (select.value !== previous) select.value = '';
        });
      }
      if (f.options) {
        var opts = '<option value="">' + escapeHtml(f.allLabel || '全部') + '</option>';
        f.options.forEach(function (o) {
          opts += '<option value="' + escapeHtml(o.value) + '">' + escapeHtml(o.label) + '</option>';
        });
        select.innerHTML = opts;
      }
      return null;
    }));
  }

  function filterValues() {
    var values = {};
    if (!filterCard) return values;
    filters.forEach(function (f) {
      var el = filterCard.querySelector('[data-filter="' + cssEscape(f.key) + '"]');
      values[f.key] = el ? el.value : '';
    });
    return values;
  }

  function renderTable() {
    var head = '<thead><tr>' + columns.map(function (c) { return '<th>' + escapeHtml(c.label) + '</th>'; }).join('') +
      (writable ? '<th class="actions">操作</th>' : '') + '</tr></thead>';
    var body = '<tbody>' + page.rows.map(function (row) {
      return '<tr data-id="' + escapeHtml(row.id) + '">' +
        columns.map(function (c) { return clipCell(cellText(c, row)); }).join('') +
        (writable ? '<td class="actions"><button type="button" class="link" data-action="edit">编辑</button>' +
          '<button type="button" class="link danger" data-action="delete">删除</button></td>' : '') + '</tr>';
    }).join('') + '</tbody>';
    table.innerHTML = head + body;
  }

  function renderPager() {
    var total = serverPaging ? null : page.all.length;
    var more = serverPaging ? page.more : page.offset + pageSize < total;
    pager.hidden = page.offset === 0 && !more;
    pager.querySelector('[data-role="page-text"]').textContent = listPageText(page.offset, page.rows.length, total);
    pager.querySelector('[data-action="page-prev"]').disabled = page.offset === 0;
    pager.querySelector('[data-action="page-next"]').disabled = !more;
  }

  // The rows of the current window: asked of the server one page at a time
  // (one more row than shown tells whether a next page exists), or cut from
  // the whole list.
  function takeAnswer(answer) {
    var rows = Array.isArray(answer) ? answer : [];
    if (serverPaging) {
      page.more = rows.length > pageSize;
      page.rows = rows.slice(0, pageSize);
    } else {
      page.all = rows;
      // The last row of the last page went: show the page before it.
      while (page.offset > 0 && page.offset >= rows.length) page.offset = Math.max(0, page.offset - pageSize);
      page.rows = rows.slice(page.offset, page.offset + pageSize);
    }
    renderPager();
  }

  function listQuery() {
    var values = filterValues();
    if (serverPaging) {
      values.limit = pageSize + 1;
      values.offset = page.offset;
    }
    return filterQuery(values);
  }

  // Newest request wins: a slow earlier answer never overwrites a later one.
  var list = cardLoader(table, {
    // The filter drop-downs are filled by the first load (and again after
    // a failure), so a failed option list shows here with "重试" too.
    load: function () {
      var ready = page.filtersFilled ? Promise.resolve() : fillFilters().then(function () { page.filtersFilled = true; });
      return ready.then(function () {
        page.listedFilters = filterQuery(filterValues());
        return api('GET', def.api + listQuery());
      }).then(function (answer) {
        // A server page beyond the last (its rows just went): the page before.
        if (serverPaging && page.offset > 0 && !(Array.isArray(answer) && answer.length)) {
          page.offset = Math.max(0, page.offset - pageSize);
          return api('GET', def.api + listQuery());
        }
        return answer;
      });
    },
    received: takeAnswer,
    show: renderTable,
    isEmpty: function () { return page.rows.length === 0; },
    emptyText: writable ? '暂无数据，点击「新增」开始' : '暂无数据',
    colspan: columns.length + (writable ? 1 : 0),
    retry: function () { return reload(); }
  });

  function loadList() {
    return list.reload();
  }

  function reload() {
    return loadList().then(function () { showNotice(''); }, function (err) { showNotice(errorText(err), 'error'); });
  }

  function fieldOptionsHtml(f, value) {
    var list = page.options[f.optionsApi] || [];
    var current = Number(value) || 0;
    var html2 = '<option value="0">未指定</option>';
    list.forEach(function (o) {
      var id = Number(o.id);
      // A disabled option stays listed for the record that uses it, so
      // saving never drops the reference unasked.
      if (o.status === false && id !== current) return;
      html2 += '<option value="' + escapeHtml(o.id) + '"' + (id === current ? ' selected' : '') + '>' +
        escapeHtml(optionIndent(o) + optionLabel(o) + (o.status === false ? '（停用）' : '')) + '</option>';
    });
    return html2;
  }

  function fieldInputHtml(f, value) {
    var label = escapeHtml(f.label) + (f.required ? ' *' : '');
    var name = escapeHtml(f.key);
    if (f.type === 'bool') {
      return '<label class="checkbox"><input type="checkbox" name="' + name + '" data-field="' + name + '"' +
        (value ? ' checked' : '') + '> ' + label + '</label>';
    }
    if (f.optionsApi) {
      return '<label class="field"><span>' + label + '</span><select name="' + name + '" data-field="' + name + '">' +
        fieldOptionsHtml(f, value) + '</select></label>';
    }
    if (f.options) {
      var known = f.options.some(function (o) { return o.value === value; });
      var opts = (known || value === undefined || value === null || value === '' ? [] : [{ value: value, label: String(value) }])
        .concat(f.options).map(function (o) {
          return '<option value="' + escapeHtml(o.value) + '"' + (o.value === value ? ' selected' : '') + '>' +
            escapeHtml(o.label) + '</option>';
        }).join('');
      return '<label class="field"><span>' + label + '</span><select name="' + name + '" data-field="' + name + '">' +
        opts + '</select></label>';
    }
    if (f.type === 'int') {
      var scale = Number(f.scale) || 1;
      var shown = value === null || value === undefined || value === '' ? '' : scaledText(value, scale);
      var bounds = '';
      if (f.min !== undefined && f.min !== null) bounds += ' min="' + escapeHtml(numberText(f.min / scale)) + '"';
      if (f.max !== undefined && f.max !== null) bounds += ' max="' + escapeHtml(numberText(f.max / scale)) + '"';
      return '<label class="field"><span>' + label + '</span><input type="number" name="' + name + '" data-field="' +
        name + '" step="' + (scale === 1 ? '1' : '0.01') + '"' + bounds + ' value="' + escapeHtml(shown) + '"></label>';
    }
    return '<label class="field"><span>' + label + '</span><input type="text" name="' + name + '" data-field="' + name +
      '" value="' + escapeHtml(value === null || value === undefined ? '' : value) + '"></label>';
  }

  function readForm() {
    var values = {};
    fields.forEach(function (f) {
      var el = form.querySelector('[data-field="' + cssEscape(f.key) + '"]');
      if (!el) return;
      if (f.type === 'bool') {
        values[f.key] = el.checked;
      } else if (f.optionsApi) {
        values[f.key] = Number(el.value) || 0;
      } else if (f.type === 'int') {
        if (el.validity && el.validity.badInput) values[f.key] = NaN;
        else values[f.key] = intFieldValue(el.value, f.scale);
      } else {
        values[f.key] = el.value.trim();
      }
    });
    return values;
  }

  // The record as stored now, into the form (after a version conflict); the
  // server-paged list answers ids=, the others are read whole.
  function rereadRecord(id) {
    return api('GET', def.api + (serverPaging ? '?ids=' + encodeURIComponent(id) : '')).then(function (rows) {
      var row = (Array.isArray(rows) ? rows : []).filter(function (r) { return Number(r.id) === Number(id); })[0];
      loadList().catch(function () {});
      if (!row) {
        closeForm();
        throw new Error('该记录已被删除');
      }
      return openForm(row);
    });
  }

  function openForm(row) {
    var needed = fields.filter(function (f) { return f.optionsApi; }).map(function (f) { return f.optionsApi; });
    return Promise.all(needed.map(readOptions)).then(function () {
      page.editingId = row ? Number(row.id) : 0;
      page.editingRow = row || null;
      mount.querySelector('[data-role="form-title"]').textContent = row ? '编辑' + def.title : '新增' + def.title;
      form.innerHTML = fields.map(function (f) {
        var value = row ? row[f.key] : f['default'];
        return fieldInputHtml(f, value);
      }).join('');
      formExtra.innerHTML = typeof def.formExtra === 'function' ? def.formExtra(row || null) || '' : '';
      // The container outlives every opening: its handlers are bound once,
      // or each opening would add another (one click, several rows).
      if (typeof def.bindFormExtra === 'function' && !page.extraBound) {
        page.extraBound = true;
        def.bindFormExtra(formExtra);
      }
      clearVersionConflict(formCard);
      formCard.hidden = false;
      var firstInput = form.querySelector('input, select');
      if (firstInput) firstInput.focus();
    });
  }

  function closeForm() {
    clearVersionConflict(formCard);
    formCard.hidden = true;
    form.innerHTML = '';
    formExtra.innerHTML = '';
    page.editingId = 0;
    page.editingRow = null;
  }

  function buildPayload(values) {
    var payload = {};
    // Members the form does not show keep their stored values: an update
    // replaces every member, so leaving them out would reset them.
    if (page.editingRow) {
      Object.keys(page.editingRow).forEach(function (k) {
        var v = page.editingRow[k];
        if (k !== 'id' && v !== null && typeof v !== 'object') payload[k] = v;
      });
    }
    Object.keys(values).forEach(function (k) { payload[k] = values[k]; });
    return payload;
  }

  // The first field whose label a refusal starts with (the longest label
  // wins: "名称" is not "名称拼音"), or null.
  function faultField(message) {
    var best = null;
    fields.forEach(function (f) {
      if (String(message).indexOf(f.label) === 0 && (!best || f.label.length > best.label.length)) best = f;
    });
    return best ? form.querySelector('[data-field="' + cssEscape(best.key) + '"]') : null;
  }

  function refused(message) {
    showSaveFault(message, faultField(message));
  }

  function save(button) {
    var values = readForm();
    var problem = validateFormValues(fields, values);
    if (problem) { refused(problem); return Promise.resolve(); }
    var payload = buildPayload(values);
    if (typeof def.beforeSave === 'function') {
      problem = def.beforeSave(payload) || '';
      if (problem) { refused(problem); return Promise.resolve(); }
    }
    var editingId = page.editingId;
    button.disabled = true;
    var request = editingId
      ? api('PUT', def.api + '/' + editingId, payload)
      : api('POST', def.api, payload);
    return request.then(function (saved) {
      // From here the record exists: a retry must update it, not create it again.
      if (saved && saved.id) {
        page.editingId = Number(saved.id);
        page.editingRow = saved;
      }
      return Promise.resolve(typeof def.afterSave === 'function' ? def.afterSave(saved, payload, editingId) : null)
        .then(function () {
          closeForm();
          showNotice('');
          return reload();
        }, function (err) {
          showNotice(errorText(err), 'error');
          return loadList().catch(function () {});
        });
    }, function (err) {
      if (isVersionConflict(err) && editingId) {
        showVersionConflict(formCard, function () { return rereadRecord(editingId); });
        loadList().catch(function () {});   // the list shows the stored record meanwhile
        return;
      }
      refused(errorText(err));
    }).finally(function () { button.disabled = false; });
  }

  function remove(id) {
    return askConfirm('确认删除这条记录？', { okText: '确定', cancelText: '取消' }).then(function (yes) {
      if (!yes) return;
      return api('DELETE', def.api + '/' + id).then(function () {
        if (page.editingId === Number(id)) closeForm();
        return reload();
      }, function (err) { showNotice(errorText(err), 'error'); });
    });
  }


  function startImport(button) {
    if (page.importing) return;
    var picker = document.createElement('input');
    picker.type = 'file';
    picker.accept = '.xlsx';
    picker.style.display = 'none';
    picker.addEventListener('change', function () {
      var file = picker.files && picker.files[0];
      picker.remove();
      if (file) importFile(file, button);
    });
    document.body.appendChild(picker);
    picker.click();
  }

  // The upload and its outcome: 52-import.js.
  function importFile(file, button) {
    page.importing = true;
    return importMasterFile(def, file, button, loadList).finally(function () { page.importing = false; });
  }

  mount.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action]');
    if (!target || !mount.contains(target)) return;
    var action = target.getAttribute('data-action');
    var tr = target.closest('tr[data-id]');
    var id = tr ? tr.getAttribute('data-id') : '';
    switch (action) {
      case 'create':
        openForm(null).catch(function (err) { showNotice(errorText(err), 'error'); });
        break;
      case 'edit':
        var row = page.rows.filter(function (r) { return String(r.id) === id; })[0];
        if (row) openForm(row).catch(function (err) { showNotice(errorText(err), 'error'); });
        break;
      case 'delete':
        remove(id);
        break;
      case 'save':
        save(target);
        break;
      case 'cancel':
        closeForm();
        break;
      case 'reset-filters':
        Array.prototype.forEach.call(filterCard.querySelectorAll('[data-filter]'), function (el) { el.value = ''; });
        page.offset = 0;
        reload();
        break;
      case 'page-prev':
      case 'page-next':
        if (list.loading) break;
        page.offset = Math.max(0, page.offset + (action === 'page-next' ? pageSize : -pageSize));
        if (serverPaging) {
          reload();
        } else {
          takeAnswer(page.all);
          if (page.rows.length) renderTable();
        }
        break;
      case 'refresh':
        page.options = {};
        page.filtersFilled = false;
        reload();
        break;
      case 'template':
        reportExport(downloadXlsx(def.api + '/template'), '已下载模板');
        break;
      case 'export-xlsx':
        reportExport(downloadXlsx(def.api + '/export?format=xlsx'), '已导出 Excel');
        break;
      case 'export-csv':
        reportExport(downloadCsv(def.api + '/export?format=csv'), '已导出 CSV');
        break;
      case 'import':
        startImport(target);
        break;
      default:
        break;
    }
  });

  form.addEventListener('submit', function (event) { event.preventDefault(); });
  form.addEventListener('keydown', function (event) {
    if (event.key === 'Enter' && !event.isComposing && event.target.tagName === 'INPUT') {
      event.preventDefault();
      save(mount.querySelector('[data-action="save"]'));
    }
  });

  if (filterCard) {
    // A search field left by a click (on 编辑, say) fires "change" though the
    // list already shows its search: reloading then would take the clicked
    // row away under the pointer.
    filterCard.addEventListener('change', function () {
      if (filterQuery(filterValues()) === page.listedFilters) return;
      page.offset = 0;
      reload();
    });
    filterCard.addEventListener('keydown', function (event) {
      if (event.key === 'Enter' && !event.isComposing) {
        event.preventDefault();
        page.offset = 0;
        reload();
      }
    });
  }

  // A page variant may add its own parts (the merge panel).
  if (typeof def.extend === 'function') def.extend(mount, { formCard: formCard, reload: reload });

  return loadList();
}

// Item page: the generated item definition with several barcodes per item,
// the category column and filters, and the tax rate taken in percent.
function itemPage(mount, def) {
  var barcodes = [];
  var changed = Object.assign({}, def);
  changed.fields = (def.fields || [])
    .filter(function (f) { return f.key !== 'barcode'; })
    .map(function (f) {
      if (f.key !== 'tax_rate_bp') return f;
      return Object.assign({}, f, { label: '税率（%）', scale: 100 });
    });
  changed.columns = [
    { key: 'code', label: '编码', type: 'string' },
    { key: 'name', label: '名称', type: 'string' },
    { key: 'spec', label: '规格', type: 'string' },
    { key: 'category_name', label: '分类', type: 'string' },
    { key: 'barcode', label: '主条码', type: 'string' },
    { key: 'unit', label: '单位', type: 'string' },
    { key: 'tax_rate_bp', label: '税率', type: 'percent_bp' },
    { key: 'status', label: '启用', type: 'bool' }
  ];
  changed.filters = [
    { key: 'category_id', label: '分类', optionsApi: '/api/item-categories', allLabel: '全部分类', zeroLabel: '未分类' },
    { key: 'q', label: '搜索', placeholder: '编码 / 名称 / 条码' }
  ];

  function rowHtml(code, main) {
    return '<div class="barcode-row"><input type="text" placeholder="条码" data-barcode value="' + escapeHtml(code) + '">' +
      '<label class="inline-check"><input type="radio" name="main-barcode"' + (main ? ' checked' : '') + '> 主码</label>' +
      '<button type="button" class="link danger" data-barcode-action="remove">删除</button></div>';
  }

  changed.formExtra = function (row) {
    var codes = [];
    if (row && Array.isArray(row.barcodes) && row.barcodes.length) codes = row.barcodes.slice();
    else if (row && row.barcode) codes = [row.barcode];
    if (!codes.length) codes = [''];
    return '<div class="field"><span>条码（主码 + 备用码）</span><div data-role="barcode-rows">' +
      codes.map(function (c, i) { return rowHtml(c, i === 0); }).join('') + '</div>' +
      '<div><button type="button" class="btn small" data-barcode-action="add">添加条码</button></div>' +
      '<div class="hint">选中「主码」的那一行会同步到商品条码字段；扫码可命中任意一个码。</div></div>';
  };

  changed.bindFormExtra = function (container) {
    container.addEventListener('click', function (event) {
      var target = event.target.closest('[data-barcode-action]');
      if (!target) return;
      var rows = container.querySelector('[data-role="barcode-rows"]');
      if (target.getAttribute('data-barcode-action') === 'add') {
        rows.insertAdjacentHTML('beforeend', rowHtml('', false));
        return;
      }
      var row = target.closest('.barcode-row');
      if (rows.querySelectorAll('.barcode-row').length > 1) {
        row.remove();
      } else {
        row.querySelector('[data-barcode]').value = '';
      }
    });
  };

  changed.beforeSave = function (payload) {
    var main = '';
    var codes = [];
    Array.prototype.forEach.call(mount.querySelectorAll('.barcode-row'), function (row) {
      var code = row.querySelector('[data-barcode]').value.trim();
      if (code === '') return;
      codes.push(code);
      if (!main && row.querySelector('input[type="radio"]').checked) main = code;
    });
    if (!main && codes.length) main = codes[0];
    var seen = {};
    for (var i = 0; i < codes.length; i++) {
      if (seen[codes[i]]) return '条码重复：' + codes[i];
      seen[codes[i]] = true;
    }
    if (main) codes = [main].concat(codes.filter(function (c) { return c !== main; }));
    barcodes = codes;
    payload.barcode = codes.length ? codes[0] : '';
    delete payload.barcodes;
    return '';
  };

  changed.afterSave = function (saved) {
    if (!saved || !saved.id) return null;
    return api('PUT', def.api + '/' + saved.id + '/barcodes', { barcodes: barcodes });
  };

  return crudPage(mount, changed);
}

ui.crudPage = crudPage;
ui.itemPage = itemPage;
ui.money = money;
ui.escapeHtml = escapeHtml;
ui.can = can;

exportForTests({
  optionLabel: optionLabel, optionIndent: optionIndent, filterQuery: filterQuery,
  validateFormValues: validateFormValues, intFieldValue: intFieldValue, scaledText: scaledText,
  FRACTION: FRACTION, fundAccountDefinition: fundAccountDefinition, importConfirmText: importConfirmText,
  importErrorDialogText: importErrorDialogText, importErrorsCsv: importErrorsCsv, cellText: cellText,
  listPageText: listPageText
});
