// ------------------------------------------------- receipts and payments
// financePage ("收付款"): receipts from customers and payments to suppliers
// against a fund account, allocated fully, partly or not at all (an advance)
// to open receivable or payable entries. A settlement is never deleted; a
// reversing record undoes it. Refusals show in the in-page alert. A new
// settlement carries a request id kept until it is saved, so a resend or a
// second click after a lost answer never records the money twice.

var SETTLE_METHODS = [
  { value: 'CASH', label: '现金' }, { value: 'BANK', label: '银行' }, { value: 'WECHAT', label: '微信' },
  { value: 'ALIPAY', label: '支付宝' }, { value: 'OTHER', label: '其他' }
];

function settleMethodText(code) {
  if (code === null || code === undefined || code === '') return '未记录';
  return optionText(SETTLE_METHODS, code);
}

// One ticked row's 本次分摊 in signed cents: the amount as typed, with or
// without a minus, takes the sign of its entry's outstanding amount (a
// return's entry is negative and shows its minus). null when it is not an
// amount above 0, or has a minus on an entry that is not negative.
function signedAllocationCents(amountText, outstandingCents) {
  var cents = moneyTextToCents(amountText, true);
  if (cents === null || cents === 0) return null;
  var negativeEntry = Number(outstandingCents) < 0;
  if (cents < 0 && !negativeEntry) return null;
  var abs = cents < 0 ? -cents : cents;
  return negativeEntry ? -abs : abs;
}

// The signed sum of the ticked rows in cents (a BigInt), as the server
// counts it; null when a row holds no valid amount.
// rows: [{outstanding_cents, amount (text)}].
function allocationSum(rows) {
  var sum = 0n;
  for (var i = 0; i < rows.length; i++) {
    var cents = signedAllocationCents(rows[i].amount, rows[i].outstanding_cents);
    if (cents === null) return null;
    sum += BigInt(cents);
  }
  return sum;
}

// The settlement amount and its allocations as the server checks them:
// the signed sum may not exceed the amount, so +100.00 and −30.00 against
// a 70.00 receipt is accepted. advanceCents: what the amount leaves over
// the ticked rows' sum (it becomes an advance), 0 without ticked rows.
// rows: [{entry_id, outstanding_cents, amount (text)}] of the ticked rows.
function allocationPlan(amountText, rows) {
  var amount = moneyTextToCents(amountText);
  if (amount === null || amount <= 0) return { error: '请输入大于 0 的金额' };
  var allocations = [];
  for (var i = 0; i < rows.length; i++) {
    var signed = signedAllocationCents(rows[i].amount, rows[i].outstanding_cents);
    if (signed === null) return { error: '分摊金额必须大于 0' };
    allocations.push({ entry_id: Number(rows[i].entry_id), amount_cents: signed });
  }
  var sum = allocationSum(rows);
  if (sum > BigInt(amount)) return { error: '分摊合计不能超过收付款金额' };
  return { amountCents: amount, allocations: allocations, advanceCents: rows.length ? Number(BigInt(amount) - sum) : 0 };
}

// The question before an amount beyond the ticked rows is saved.
function advanceQuestion(direction, advanceCents) {
  return '多出 ' + money(advanceCents) + ' 元将记为' + (Number(direction) === -1 ? '预付款' : '预收款') + '，继续吗？';
}

// Lists the server cuts into pages: each read asks for one row beyond the
// page, so whether another page follows is known without counting them all.
var SETTLE_PAGE_ROWS = 100;

function windowQuery(page) {
  return 'limit=' + (SETTLE_PAGE_ROWS + 1) + '&offset=' + (Math.max(1, page) - 1) * SETTLE_PAGE_ROWS;
}

// The pager under such a list: '' when one page holds everything.
function windowPagerHtml(page, shown, more) {
  if (page <= 1 && !more) return '';
  var first = (page - 1) * SETTLE_PAGE_ROWS + 1;
  return '<button type="button" class="btn small" data-window-go="' + (page - 1) + '"' + (page <= 1 ? ' disabled' : '') +
    '>上一页</button><span>' + (shown ? '第 ' + first + '–' + (first + shown - 1) + ' 行' : '') + '</span>' +
    '<button type="button" class="btn small" data-window-go="' + (page + 1) + '"' + (more ? '' : ' disabled') + '>下一页</button>';
}

// A money cell's class: a negative amount (a return's entry) in red.
function signedClass(cents) {
  var big = toBigInt(cents);
  return 'num' + (big !== null && big < 0n ? ' negative' : '');
}

function absCents(cents) {
  var big = toBigInt(cents);
  if (big === null) return 0;
  return Number(big < 0n ? -big : big);
}

// The pick list of partners: the archive's active records, then every other
// partner with open entries (a typed name, a record since disabled or
// deleted, "未指定客户"), each once. archive: records of /api/customers or
// /api/suppliers; open: rows of /api/ar-ap/partners.
function settlePartnerChoices(archive, open, prefix) {
  var choices = archive.map(function (p) {
    return { key: prefix + p.id, name: String(p.name || ''), label: codeName(p) };
  });
  var offered = {};
  choices.forEach(function (c) { offered[c.key] = true; });
  open.forEach(function (o) {
    if (!o || !o.partner_key || offered[o.partner_key] || (o.archive_key && offered[o.archive_key])) return;
    offered[o.partner_key] = true;
    choices.push({ key: String(o.partner_key), name: String(o.name || ''), label: codeName(o) });
  });
  return choices;
}

function financePage(mount) {
  var writable = can('finance.write');
  var fin = {
    direction: 1,
    partners: [],
    partnerNames: {},   // choice key -> the name a settlement is saved under
    accounts: [],
    entries: [],        // the shown page of the partner's entries
    entryPage: 1,
    entryMore: false,
    allocations: [],    // the page's open entries: {entry, selected, amount}
    ticked: {},         // entry id -> its row, kept across pages
    settlePage: 1,
    requestId: newRequestId(),
    unanswered: false
  };

  mount.innerHTML = '<div class="page-head"><div><h2>收付款</h2>' +
    '<div class="page-sub">可全额核销、部分核销或作为预收/预付；撤销通过负数记录回冲，不删除历史</div>' +
    '<div class="page-sub">统计范围：仅统计 v7 迁移之后审核的单据，升级前已审核单据不计入往来与账龄</div></div>' +
    '<div class="page-actions"><select data-role="direction" aria-label="方向"><option value="1">收款</option>' +
    '<option value="-1">付款</option></select>' +
    '<button type="button" class="btn" data-action="refresh">刷新</button></div></div>' +
    '<div class="card"><div class="card-head">' + (writable ? '新建收付款单' : '往来单位') + '</div>' +
    '<div data-role="form-state"></div><div data-role="form-body" hidden><div class="doc-head">' +
    fieldLabel('往来单位', '<select data-s="partner"></select>') +
    (writable ? fieldLabel('资金账户', '<select data-s="account"></select>') +
      fieldLabel('结算方式', '<select data-s="method">' + SETTLE_METHODS.map(function (m) {
        return '<option value="' + m.value + '">' + escapeHtml(m.label) + '</option>';
      }).join('') + '</select>') +
      fieldLabel('金额（元）', '<input type="text" inputmode="decimal" data-s="amount" value="0.00">') +
      fieldLabel('日期', '<input type="date" data-s="date">') +
      fieldLabel('经办人', '<input type="text" data-s="operator" maxlength="50" placeholder="默认当前用户">') +
      fieldLabel('备注', '<input type="text" data-s="note" maxlength="200">') : '') +
    '</div>' + (writable ? '<div class="hint">分摊明细可留空（预收/预付）或只勾选部分单据；分摊合计不能超过单据金额</div>' +
      '<div class="table-scroll"><table class="table" data-role="allocations"></table></div>' +
      '<div class="pager" data-role="alloc-pager" data-window="entries" hidden></div>' +
      '<div class="form-actions"><button type="button" class="btn primary" data-action="save-settlement">保存收付款单</button></div>'
      : '') + '</div></div>' +
    '<div class="card settle-list"><div class="card-head">未核销单据</div>' +
    '<div class="table-scroll"><table class="table" data-role="entries"></table></div>' +
    '<div class="pager" data-role="entry-pager" data-window="entries" hidden></div></div>' +
    '<div class="card settle-list"><div class="card-head">收付款记录</div>' +
    '<div class="table-scroll"><table class="table" data-role="settlements"></table></div>' +
    '<div class="pager" data-role="settle-pager" data-window="settlements" hidden></div></div>';

  function el(selector) { return mount.querySelector(selector); }
  function s(name) { return mount.querySelector('[data-s="' + name + '"]'); }
  var formState = el('[data-role="form-state"]');
  var entriesTable = el('[data-role="entries"]');
  var settlementsTable = el('[data-role="settlements"]');
  var allocTable = el('[data-role="allocations"]');
  var settlePager = el('[data-role="settle-pager"]');
  var entryPagers = [el('[data-role="entry-pager"]'), el('[data-role="alloc-pager"]')].filter(Boolean);
  if (writable) s('date').value = todayText();

  function partnerPrefix() { return fin.direction === 1 ? 'C:' : 'S:'; }

  function loadChoices() {
    return Promise.all([
      api('GET', fin.direction === 1 ? '/api/customers' : '/api/suppliers'),
      api('GET', '/api/fund-accounts'),   // also names the accounts in the list
      api('GET', '/api/ar-ap/partners?direction=' + fin.direction)
    ]).then(function (answers) {
      fin.partners = Array.isArray(answers[0]) ? answers[0] : [];
      fin.accounts = Array.isArray(answers[1]) ? answers[1] : [];
      var choices = settlePartnerChoices(activeOnly(fin.partners), Array.isArray(answers[2]) ? answers[2] : [],
        partnerPrefix());
      fin.partnerNames = {};
      choices.forEach(function (c) { fin.partnerNames[c.key] = c.name; });
      refillSelect(s('partner'), '<option value="">请选择</option>' + choices.map(function (c) {
        return '<option value="' + escapeHtml(c.key) + '">' + escapeHtml(c.label) + '</option>';
      }).join(''), '');
      if (writable) {
        var accounts = activeOnly(fin.accounts);
        refillSelect(s('account'), accounts.length ? optionTags(accounts, '', codeName)
          : '<option value="">请先在「资金账户」建档</option>');
      }
      return true;
    });
  }

  var choices = cardLoader(formState, {
    load: loadChoices,
    isEmpty: function () { return false; },
    show: function () {
      formState.innerHTML = '';
      el('[data-role="form-body"]').hidden = false;
    },
    retry: function () { return reloadAll(true); }
  });

  function accountName(id) {
    for (var i = 0; i < fin.accounts.length; i++) if (Number(fin.accounts[i].id) === Number(id)) return fin.accounts[i].name;
    return '未指定账户';
  }

  function showPager(pagers, html) {
    pagers.forEach(function (p) {
      p.innerHTML = html;
      p.hidden = !html;
    });
  }

  // A page of a list read with windowQuery; a page past the end (the list
  // got shorter meanwhile) is read again from the first.
  function readWindow(path, page, restart) {
    return api('GET', path + '&' + windowQuery(page)).then(function (rows) {
      var list = Array.isArray(rows) ? rows : [];
      if (!list.length && page > 1) {
        restart();
        return api('GET', path + '&' + windowQuery(1)).then(function (again) { return Array.isArray(again) ? again : []; });
      }
      return list;
    });
  }

  var settlements = cardLoader(settlementsTable, {
    load: function () {
      showPager([settlePager], '');
      return readWindow('/api/settlements?direction=' + fin.direction, fin.settlePage, function () { fin.settlePage = 1; });
    },
    emptyText: '暂无收付款记录',
    colspan: writable ? 10 : 9,
    show: function (answer) {
      var more = answer.length > SETTLE_PAGE_ROWS;
      var rows = answer.slice(0, SETTLE_PAGE_ROWS);
      showPager([settlePager], windowPagerHtml(fin.settlePage, rows.length, more));
      settlementsTable.innerHTML = '<thead><tr><th>单号</th><th>类型</th><th>往来单位</th><th>账户</th><th>方式</th>' +
        '<th>经办人</th><th>日期</th><th class="num">金额（元）</th><th>备注</th>' +
        (writable ? '<th class="actions"></th>' : '') + '</tr></thead><tbody>' + rows.map(function (r) {
        var reversible = Number(r.reverses_id) === 0 && Number(r.amount_cents) > 0;
        return '<tr data-id="' + escapeHtml(r.id) + '" data-no="' + escapeHtml(r.settle_no) + '"' +
          (Number(r.amount_cents) < 0 ? ' class="reverse-row"' : '') + '>' +
          clipCell(r.settle_no) + clipCell(Number(r.direction) === 1 ? '收款' : '付款') +
          clipCell(r.partner_name || '未指定') + clipCell(Number(r.account_id) ? accountName(r.account_id) : '未指定账户') +
          clipCell(settleMethodText(r.method)) + clipCell(r.operator) + clipCell(r.settled_on) +
          clipCell(money(r.amount_cents), 'num' + (Number(r.amount_cents) < 0 ? ' negative' : '')) + clipCell(r.note) +
          (writable ? '<td class="actions">' + (reversible
            ? '<button type="button" class="btn small" data-action="reverse-settlement">撤销</button>' : '') + '</td>' : '') +
          '</tr>';
      }).join('') + '</tbody>';
    },
    retry: function () { return settlements.reload().catch(function () {}); }
  });

  // One page of the chosen partner's entries, shown in both tables; ticked
  // rows of other pages stay ticked.
  var entries = cardLoader(entriesTable, {
    load: function () {
      showPager(entryPagers, '');
      var key = s('partner').value;
      if (!key) return Promise.resolve([]);
      return readWindow('/api/ar-ap?direction=' + fin.direction + '&partner_key=' + encodeURIComponent(key), fin.entryPage,
        function () { fin.entryPage = 1; });
    },
    received: function (answer) {
      var rows = Array.isArray(answer) ? answer : [];
      fin.entryMore = rows.length > SETTLE_PAGE_ROWS;
      fin.entries = rows.slice(0, SETTLE_PAGE_ROWS).filter(function (e) { return e.status !== 'VOIDED'; });
      fin.allocations = fin.entries.filter(function (e) { return Number(e.outstanding_cents) !== 0; }).map(function (e) {
        var kept = fin.ticked[String(e.id)];
        if (kept) {
          kept.entry = e;
          return kept;
        }
        // A return's entry is negative: its share shows the minus too.
        return { entry: e, selected: false, amount: money(e.outstanding_cents) };
      });
      showPager(entryPagers, windowPagerHtml(fin.entryPage, fin.entries.length, fin.entryMore));
      drawAllocations();
    },
    isEmpty: function () { return fin.entries.length === 0; },
    emptyText: function () { return s('partner').value ? '暂无未核销单据' : '请先选择往来单位'; },
    colspan: 9,
    show: function () {
      entriesTable.innerHTML = '<thead><tr><th>单号</th><th>类型</th><th>往来单位</th><th>日期</th>' +
        '<th class="num">金额（元）</th><th class="num">已核销</th><th class="num">未核销</th><th>状态</th>' +
        '<th class="actions"></th></tr></thead><tbody>' + fin.entries.map(function (e) {
        return '<tr data-id="' + escapeHtml(e.id) + '">' + clipCell(e.doc_no) + clipCell(docTypeText(e.doc_type)) +
          clipCell(e.partner_name || '未指定') + clipCell(e.biz_date) + clipCell(money(e.amount_cents), 'num') +
          clipCell(money(e.settled_cents), 'num') + clipCell(money(e.outstanding_cents), signedClass(e.outstanding_cents)) +
          clipCell(entryStatusText(e.status)) +
          '<td class="actions">' + (writable && Number(e.outstanding_cents) !== 0
            ? '<button type="button" class="btn small" data-action="quick-settle">核销</button>' : '') + '</td></tr>';
      }).join('') + '</tbody>';
    },
    retry: function () { return entries.reload().catch(function () {}); }
  });

  function drawAllocations() {
    if (!allocTable) return;
    if (!fin.allocations.length) {
      paintState(allocTable, 'empty', !s('partner').value ? '请先选择往来单位'
        : fin.entryPage > 1 || fin.entryMore ? '本页单据均已核销，可翻页查看其他单据'
        : '该往来单位暂无未核销单据，可直接保存为预收/预付', 5);
      return;
    }
    allocTable.innerHTML = '<thead><tr><th>选择</th><th>单号</th><th>日期</th><th class="num">未核销（元）</th>' +
      '<th>本次分摊（元）</th></tr></thead><tbody>' + fin.allocations.map(function (a, i) {
      return '<tr data-index="' + i + '"><td><input type="checkbox" data-alloc="pick"' + (a.selected ? ' checked' : '') +
        '></td>' + clipCell(a.entry.doc_no) + clipCell(a.entry.biz_date) +
        clipCell(money(a.entry.outstanding_cents), signedClass(a.entry.outstanding_cents)) +
        '<td><input type="text" inputmode="decimal" data-alloc="amount" value="' + escapeHtml(a.amount) + '"' +
        (a.selected ? '' : ' disabled') + '></td></tr>';
    }).join('') + '</tbody>';
    allocTable.setAttribute('aria-busy', 'false');
  }

  function tickedRows() {
    return Object.keys(fin.ticked).map(function (id) {
      var a = fin.ticked[id];
      return { entry_id: a.entry.id, outstanding_cents: a.entry.outstanding_cents, amount: a.amount };
    });
  }

  // 金额 follows the ticked rows while their signed sum is above 0; it
  // stays editable, and a sum of 0 or less (returns only) leaves it.
  function amountFollowsTicks() {
    var sum = allocationSum(tickedRows());
    if (sum !== null && sum > 0n) s('amount').value = money(sum);
  }

  // Entries read again after a write or 刷新 start unticked, on the page
  // shown; a new partner or direction also from the first page.
  function clearTicks(keepPage) {
    fin.ticked = {};
    if (!keepPage) fin.entryPage = 1;
  }

  // Choices, then settlements, then the chosen partner's entries.
  function reloadAll(report) {
    return choices.reload().then(function () {
      return Promise.all([settlements.reload(), entries.reload()]);
    }).catch(function (err) {
      if (report) askAlert(errorText(err));
      throw err;
    });
  }

  function failedWrite(err) {
    // Without a clear answer: read everything again so the lists show
    // whether it landed.
    if (err && err.network) reloadAll(false).catch(function () {});
    return askAlert(errorText(err));
  }

  function saveSettlement(button) {
    if (!s('partner').value) return askAlert('请选择往来单位');
    if (!s('account').value) return askAlert('请先在「资金账户」建档并启用');
    var plan = allocationPlan(s('amount').value, tickedRows());
    if (plan.error) return askAlert(plan.error);
    if (!bizDateAccepted(s('date'), '日期')) return Promise.resolve();
    if (plan.advanceCents > 0) {
      return askConfirm(advanceQuestion(fin.direction, plan.advanceCents), { okText: '继续', cancelText: '取消' })
        .then(function (yes) { return yes ? postSettlement(button, plan) : null; });
    }
    return postSettlement(button, plan);
  }

  function postSettlement(button, plan) {
    var key = s('partner').value;
    var body = {
      direction: fin.direction,
      partner_key: key,
      partner_name: fin.partnerNames[key] || '',
      amount_cents: plan.amountCents,
      account_id: Number(s('account').value) || 0,
      method: s('method').value,
      operator: s('operator').value.trim(),
      settled_on: s('date').value,
      note: s('note').value.trim(),
      allocations: plan.allocations,
      request_id: fin.requestId
    };
    var recheck = fin.unanswered;
    button.disabled = true;
    return api('POST', '/api/settlements', body).then(function (saved) {
      fin.unanswered = false;
      fin.requestId = newRequestId();
      // The id of an unanswered attempt returns that attempt's settlement,
      // whatever this body says.
      var differs = recheck && saved && (Number(saved.amount_cents) !== body.amount_cents || saved.partner_key !== body.partner_key);
      s('amount').value = '0.00';
      s('note').value = '';
      clearTicks();
      fin.settlePage = 1;
      return reloadAll(false).catch(function () {}).then(function () {
        if (differs) {
          return askAlert('该笔收付款已按先前的提交保存为 ' + saved.settle_no + '（' + money(saved.amount_cents) +
            ' 元），本次修改未写入，请在列表中核对');
        }
        showNotice('收付款单已保存', 'ok');
        return null;
      });
    }, function (err) {
      if (err.network) fin.unanswered = true;
      return failedWrite(err);
    }).finally(function () { button.disabled = false; });
  }

  function quickSettle(entryId) {
    var entry = fin.entries.filter(function (e) { return Number(e.id) === Number(entryId); })[0];
    if (!entry) return Promise.resolve();
    return askPrompt('本次核销金额（元）', money(absCents(entry.outstanding_cents))).then(function (answer) {
      if (answer === null) return null;
      var cents = moneyTextToCents(String(answer).trim());
      if (cents === null || cents <= 0) return askAlert('请输入大于 0 的金额');
      return api('POST', '/api/settlements', {
        direction: fin.direction,
        partner_key: entry.partner_key,
        amount_cents: cents,
        account_id: Number(s('account').value) || 0,
        method: s('method').value,
        allocations: [{ entry_id: Number(entry.id), amount_cents: Number(entry.outstanding_cents) < 0 ? -cents : cents }],
        note: '',
        request_id: newRequestId()
      }).then(function (saved) {
        clearTicks(true);
        return reloadAll(false).catch(function () {}).then(function () {
          showNotice('已核销 ' + (entry.doc_no || '') + '：' + money(cents) + ' 元（' + (saved && saved.settle_no || '') + '）', 'ok');
        });
      }, failedWrite);
    });
  }

  function reverseSettlement(id, no) {
    return askConfirm('撤销收付款 ' + no + '？', { okText: '确定', cancelText: '取消' }).then(function (yes) {
      if (!yes) return null;
      return api('POST', '/api/settlements/' + id + '/reverse', {}).then(function () {
        clearTicks(true);
        return reloadAll(false).catch(function () {}).then(function () { showNotice('已撤销收付款 ' + no, 'ok'); });
      }, failedWrite);
    });
  }

  mount.addEventListener('click', function (event) {
    var go = event.target.closest('[data-window-go]');
    if (go && mount.contains(go) && !go.disabled) {
      turnPage(go.closest('[data-window]').getAttribute('data-window'), Number(go.getAttribute('data-window-go')));
      return;
    }
    var button = event.target.closest('[data-action]');
    if (!button || !mount.contains(button) || button.disabled) return;
    var tr = button.closest('tr[data-id]');
    switch (button.getAttribute('data-action')) {
      case 'refresh':
        clearTicks(true);
        reloadAll(true).then(function () { showNotice(''); }, function () {});
        break;
      case 'save-settlement':
        saveSettlement(button);
        break;
      case 'quick-settle':
        quickSettle(tr.getAttribute('data-id'));
        break;
      case 'reverse-settlement':
        reverseSettlement(tr.getAttribute('data-id'), tr.getAttribute('data-no'));
        break;
      default:
        break;
    }
  });
  mount.addEventListener('change', function (event) {
    var t = event.target;
    if (t.getAttribute('data-role') === 'direction') {
      fin.direction = Number(t.value) === -1 ? -1 : 1;
      s('partner').innerHTML = '';
      clearTicks();
      fin.settlePage = 1;
      reloadAll(false).catch(function () {});
    } else if (t.getAttribute('data-s') === 'partner') {
      clearTicks();
      entries.reload().catch(function () {});
    } else if (t.getAttribute('data-alloc') === 'amount') {
      // A share typed without its minus on a return shows the minus it counts with.
      var typed = fin.allocations[Number(t.closest('tr').getAttribute('data-index'))];
      var signed = signedAllocationCents(t.value, typed.entry.outstanding_cents);
      if (signed !== null) t.value = typed.amount = money(signed);
    } else if (t.getAttribute('data-alloc') === 'pick') {
      var a = fin.allocations[Number(t.closest('tr').getAttribute('data-index'))];
      a.selected = t.checked;
      if (a.selected) fin.ticked[String(a.entry.id)] = a;
      else delete fin.ticked[String(a.entry.id)];
      drawAllocations();
      amountFollowsTicks();
    }
  });
  mount.addEventListener('input', function (event) {
    var t = event.target;
    if (t.getAttribute('data-alloc') === 'amount') {
      var a = fin.allocations[Number(t.closest('tr').getAttribute('data-index'))];
      a.amount = t.value;
      if (a.selected) amountFollowsTicks();
    }
  });

  // The entries' page turns in both tables at once, ticks kept.
  function turnPage(list, page) {
    if (!(page >= 1)) return;
    if (list === 'settlements') {
      fin.settlePage = page;
      settlements.reload().catch(function () {});
    } else {
      fin.entryPage = page;
      entries.reload().catch(function () {});
    }
  }

  return reloadAll(false);
}

registerFixedPage('ar-ap', financePage);

exportForTests({
  allocationPlan: allocationPlan, allocationSum: allocationSum, advanceQuestion: advanceQuestion, windowQuery: windowQuery,
  windowPagerHtml: windowPagerHtml, settleMethodText: settleMethodText, settlePartnerChoices: settlePartnerChoices
});
