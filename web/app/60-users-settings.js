// --------------------------------------------------------- users, settings
// userPage ("用户"): accounts, roles and passwords; the built-in
// administrator "admin" keeps its name, role and state. settingPage
// ("系统参数"): the company header, the negative-stock switch, the session
// limits and the cost basis, the fixed conventions, and in local mode the
// remembered local sign-in ("本机免输").
// Every change sends the version of the row it started from: the form the
// version it opened with, a password reset and the 停用/启用 toggle that of
// the row read again just before their PUT.

var USER_ROLES = [
  { value: 'admin', label: '管理员' }, { value: 'operator', label: '操作员' }, { value: 'viewer', label: '只读' }
];

function userRoleText(code) {
  return optionText(USER_ROLES, code);
}

function isBuiltinAdmin(user) {
  return !!user && user.username === 'admin';
}

// The PUT body that changes only what the action changes, from a fresh row.
function userUpdateBody(row, change) {
  var body = {
    username: row.username,
    display_name: row.display_name === null || row.display_name === undefined ? '' : row.display_name,
    role: row.role,
    active: row.active !== false
  };
  if (row.version !== undefined && row.version !== null) body.version = row.version;
  return Object.assign(body, change || {});
}

function userPage(mount) {
  var writable = can('user.write');
  var users = [];
  mount.innerHTML = '<div class="page-head"><div><h2>用户</h2>' +
    '<div class="page-sub">账号、角色与口令。内置管理员 admin 不能改名、停用、删除或降级。</div></div>' +
    '<div class="page-actions">' + (writable ? '<button type="button" class="btn primary" data-action="create">新建用户</button>' : '') +
    '<button type="button" class="btn" data-action="refresh">刷新</button></div></div>' +
    '<div class="card" data-role="user-form" hidden></div>' +
    '<div class="card"><div class="table-scroll"><table class="table" data-role="users"></table></div></div>';

  var formCard = mount.querySelector('[data-role="user-form"]');
  var tableEl = mount.querySelector('[data-role="users"]');

  function cols() { return writable ? 6 : 5; }

  var list = cardLoader(tableEl, {
    load: function () { return api('GET', '/api/users'); },
    emptyText: '暂无用户',
    colspan: cols,
    received: function (rows) { users = Array.isArray(rows) ? rows : []; },
    show: function (rows) {
      tableEl.innerHTML = '<thead><tr><th>用户名</th><th>显示名</th><th>角色</th><th>状态</th><th>最后修改</th>' +
        (writable ? '<th class="actions">操作</th>' : '') + '</tr></thead><tbody>' + rows.map(function (u) {
        var builtin = isBuiltinAdmin(u);
        var stateCell = escapeHtml(u.active === false ? '停用' : '启用') +
          (builtin ? '<div class="page-sub">内置账号，不可停用或删除</div>' : '');
        var actions = '';
        if (writable) {
          var lock = builtin ? ' disabled title="内置管理员不能停用、删除或降级"' : '';
          actions = '<td class="actions"><button type="button" class="link" data-action="edit">编辑</button>' +
            '<button type="button" class="link" data-action="reset-password">重置口令</button>' +
            '<button type="button" class="link" data-action="toggle"' + lock + '>' + (u.active === false ? '启用' : '停用') + '</button>' +
            '<button type="button" class="link danger" data-action="delete"' + lock + '>删除</button></td>';
        }
        return '<tr data-id="' + escapeHtml(u.id) + '" data-username="' + escapeHtml(u.username) + '">' + clipCell(u.username) +
          clipCell(u.display_name) + '<td>' + escapeHtml(userRoleText(u.role)) + '</td><td>' + stateCell + '</td><td>' +
          escapeHtml(u.updated_at || u.created_at || '') + '</td>' + actions + '</tr>';
      }).join('') + '</tbody>';
    }
  });

  function find(id) {
    for (var i = 0; i < users.length; i++) if (String(users[i].id) === String(id)) return users[i];
    return null;
  }

  // The row as stored now; refused when it is gone.
  function freshRow(id) {
    return api('GET', '/api/users').then(function (rows) {
      var list2 = Array.isArray(rows) ? rows : [];
      for (var i = 0; i < list2.length; i++) if (String(list2[i].id) === String(id)) return list2[i];
      throw new Error('用户不存在或已删除');
    });
  }

  function closeForm() {
    formCard.hidden = true;
    formCard.innerHTML = '';
  }

  function afterSave() {
    closeForm();
    showNotice('');
    return list.reload().catch(function () {});
  }

  function openUserForm(user) {
    var builtin = isBuiltinAdmin(user);
    var lock = builtin ? ' disabled' : '';
    formCard.innerHTML = '<div class="card-head">' + (user ? '编辑用户' : '新建用户') + '</div>' +
      '<form class="grid-form" data-role="form">' +
      fieldLabel('用户名 *', '<input type="text" name="username" maxlength="50" autocomplete="off"' + lock + '>') +
      fieldLabel('显示名', '<input type="text" name="display_name" maxlength="100">') +
      fieldLabel('角色', '<select name="role"' + lock + '>' + USER_ROLES.map(function (r) {
        return '<option value="' + r.value + '">' + escapeHtml(r.label) + '</option>';
      }).join('') + '</select>') +
      '<label class="checkbox"><input type="checkbox" name="active"' + lock + '> 启用</label>' +
      (user ? '' : fieldLabel('初始口令 *', '<input type="password" name="password" autocomplete="new-password">')) +
      (builtin ? '<div class="hint" style="grid-column:1/-1">内置管理员只能修改显示名与口令：角色固定为管理员，账号不能停用或删除。</div>' : '') +
      '<div class="form-actions" style="grid-column:1/-1"><button type="submit" class="btn primary" data-action="save">保存</button>' +
      '<button type="button" class="btn" data-action="cancel">取消</button></div></form>';
    var f = formCard.querySelector('form');
    f.elements.username.value = user ? user.username || '' : '';
    f.elements.display_name.value = user ? user.display_name || '' : '';
    f.elements.role.value = user ? user.role : 'viewer';
    f.elements.active.checked = user ? user.active !== false : true;
    formCard.hidden = false;
    f.addEventListener('submit', function (event) {
      event.preventDefault();
      var body = {
        username: f.elements.username.value.trim(),
        display_name: f.elements.display_name.value.trim(),
        role: f.elements.role.value,
        active: f.elements.active.checked
      };
      if (body.username === '') { showNotice('用户名不能为空', 'error'); return; }
      if (!user && f.elements.password.value === '') { showNotice('请填写初始口令', 'error'); return; }
      if (!user) body.password = f.elements.password.value;
      if (user && user.version !== undefined && user.version !== null) body.version = user.version;
      var save = f.querySelector('[data-action="save"]');
      save.disabled = true;
      (user ? api('PUT', '/api/users/' + user.id, body) : api('POST', '/api/users', body))
        .then(afterSave, function (err) {
          if (isVersionConflict(err) && user) {
            showVersionConflict(formCard, function () { return freshRow(user.id).then(openUserForm); });
            list.reload().catch(function () {});
          } else {
            showNotice(errorText(err), 'error');
          }
        })
        .finally(function () { save.disabled = false; });
    });
    f.elements[builtin ? 'display_name' : 'username'].focus();
  }

  function openResetForm(user) {
    formCard.innerHTML = '<div class="card-head">重置口令</div><form class="grid-form" data-role="form">' +
      fieldLabel('为 ' + user.username + ' 设置新口令（8–128 个字符）',
        '<input type="password" name="password" autocomplete="new-password">') +
      '<div class="form-actions" style="grid-column:1/-1"><button type="submit" class="btn primary" data-action="save">保存</button>' +
      '<button type="button" class="btn" data-action="cancel">取消</button></div></form>';
    var f = formCard.querySelector('form');
    formCard.hidden = false;
    f.addEventListener('submit', function (event) {
      event.preventDefault();
      var password = f.elements.password.value;
      if (password === '') { showNotice('口令不能为空', 'error'); return; }
      var save = f.querySelector('[data-action="save"]');
      save.disabled = true;
      freshRow(user.id).then(function (row) {
        return api('PUT', '/api/users/' + user.id, userUpdateBody(row, { password: password }));
      }).then(afterSave, function (err) { showNotice(errorText(err), 'error'); })
        .finally(function () { save.disabled = false; });
    });
    f.elements.password.focus();
  }

  mount.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action]');
    if (!target || !mount.contains(target) || target.disabled) return;
    var action = target.getAttribute('data-action');
    var row = target.closest('tr[data-id]');
    var user = row ? find(row.getAttribute('data-id')) : null;
    if (action === 'refresh') {
      list.reload().catch(function () {});
    } else if (action === 'create') {
      openUserForm(null);
    } else if (action === 'cancel') {
      closeForm();
    } else if (action === 'edit' && user) {
      openUserForm(user);
    } else if (action === 'reset-password' && user) {
      openResetForm(user);
    } else if (action === 'toggle' && user) {
      target.disabled = true;
      freshRow(user.id).then(function (fresh) {
        return api('PUT', '/api/users/' + user.id, userUpdateBody(fresh, { active: fresh.active === false }));
      }).then(function () { return list.reload().catch(function () {}); },
        function (err) { showNotice(errorText(err), 'error'); target.disabled = false; });
    } else if (action === 'delete' && user) {
      askConfirm('确认删除用户 ' + user.username + '？该账号会立即退出登录。', { okText: '删除', cancelText: '取消' })
        .then(function (yes) {
          if (!yes) return;
          return api('DELETE', '/api/users/' + user.id).then(function () {
            closeForm();
            return list.reload().catch(function () {});
          }, function (err) { showNotice(errorText(err), 'error'); });
        });
    }
  });

  return list.reload().catch(function () {});
}

// ------------------------------------------------------------------ settings

var COST_BASIS_LABELS = { INCLUSIVE: '含税价', NET: '不含税净额' };

function negativeStockStateText(on) {
  return on ? '当前：开启（出库超库存会形成负结存）' : '当前：关闭（出库超库存会被拒绝）';
}

function costBasisStateText(basis, changedAt) {
  var label = basis === 'NET' ? COST_BASIS_LABELS.NET : COST_BASIS_LABELS.INCLUSIVE;
  return hasText(changedAt) ? '当前：' + label + '；切换于 ' + changedAt + '，只影响新审核单据'
    : '当前：' + label + '；尚未切换过口径，只影响新审核单据';
}

function rememberStateText(setting) {
  var s = setting || {};
  if (s.enabled === false) return '当前：每次启动都要输入本机口令。';
  return s.has_token ? '当前：30 天内免输；系统钥匙串中已有凭据。' : '当前：30 天内免输；下次输入口令后写入系统钥匙串。';
}

// The form as loaded: missing texts empty, limits defaulted when 0 or absent.
function settingsFormValues(s) {
  var x = s || {};
  var c = x.company || {};
  function text(v) { return v === null || v === undefined ? '' : String(v); }
  return {
    name: text(c.name), phone: text(c.phone), address: text(c.address),
    allow_negative_stock: x.allow_negative_stock === true,
    session_idle_minutes: Number(x.session_idle_minutes) || 30,
    session_absolute_hours: Number(x.session_absolute_hours) || 12,
    cost_basis: x.cost_basis === 'NET' ? 'NET' : 'INCLUSIVE'
  };
}

function rememberCardWanted() {
  return state.mode === 'local' && !!(state.localGate && state.localGate.password_required) &&
    can('setting.write') && keychainAvailable();
}

function settingPage(mount) {
  var writable = can('setting.write');
  var off = writable ? '' : ' disabled';
  mount.innerHTML = '<div class="page-head"><div><h2>系统参数</h2>' +
    '<div class="page-sub">公司抬头用于打印占位符与默认抬头；其余展示口径当前固定</div></div></div>' +
    '<div class="card"><div data-role="settings-state"></div><form class="grid-form" data-role="settings" novalidate hidden>' +
    fieldLabel('公司名称', '<input type="text" name="name" maxlength="100"' + off + '>') +
    fieldLabel('联系电话', '<input type="text" name="phone" maxlength="50"' + off + '>') +
    fieldLabel('公司地址', '<input type="text" name="address" maxlength="200"' + off + '>') +
    '<div class="field"><span>允许负库存出库</span><label class="inline-check"><input type="checkbox" name="allow_negative_stock"' + off +
    '> 开启后出库可把结存做成负数</label><span class="hint" data-role="negative-state"></span></div>' +
    fieldLabel('会话空闲超时（分钟）', '<input type="number" name="session_idle_minutes" min="1" max="1440" step="1"' + off + '>') +
    fieldLabel('会话绝对上限（小时）', '<input type="number" name="session_absolute_hours" min="1" max="720" step="1"' + off + '>') +
    '<div class="field"><span>库存成本口径</span><select name="cost_basis"' + off + '><option value="INCLUSIVE">含税价</option>' +
    '<option value="NET">不含税净额</option></select><span class="hint">一般纳税人可切「不含税」；小规模纳税人保持「含税」。' +
    '切换只影响此后审核的单据，历史结存与毛利不重算。</span><span class="hint" data-role="cost-state"></span></div>' +
    '<div class="hint" style="grid-column:1/-1">空闲超时按最近访问滑动续期；绝对上限从登录时刻起算，超过后需重新登录。</div>' +
    '<div class="form-actions" style="grid-column:1/-1">' +
    (writable ? '<button type="submit" class="btn primary" data-action="save">保存</button>' : '<span class="page-sub" data-role="read-only">当前角色只读</span>') +
    '</div></form></div>' +
    '<div class="card"><div class="card-head">固定口径（只读）</div>' +
    '<div class="hint">单据编号：前缀 + 日期 YYYYMMDD + 4 位序号，例如 XSCK20261113-0001；前缀按单据类型固定，暂不可改。</div>' +
    '<div class="hint">日期显示固定 YYYY-MM-DD；金额为人民币元、2 位小数；数量小数位跟随商品单位设置（0–4 位）。</div>' +
    '<div class="hint">打印占位符：{{company_name}}、{{company_phone}}、{{company_address}}；模板抬头为空时默认打印公司名称。</div></div>' +
    (rememberCardWanted() ? '<div class="card" data-role="remember-card"></div>' : '');

  var form = mount.querySelector('[data-role="settings"]');
  var stateBox = mount.querySelector('[data-role="settings-state"]');
  var negativeState = mount.querySelector('[data-role="negative-state"]');
  var costState = mount.querySelector('[data-role="cost-state"]');
  var handlersBound = false;

  function fill(s) {
    var v = settingsFormValues(s);
    ['name', 'phone', 'address', 'session_idle_minutes', 'session_absolute_hours', 'cost_basis'].forEach(function (k) {
      form.elements[k].value = String(v[k]);
    });
    form.elements.allow_negative_stock.checked = v.allow_negative_stock;
    negativeState.textContent = negativeStockStateText(v.allow_negative_stock);
    costState.textContent = costBasisStateText(v.cost_basis, s && s.cost_basis_changed_at);
  }

  function bind() {
    if (handlersBound) return;
    handlersBound = true;
    form.elements.allow_negative_stock.addEventListener('change', function () {
      negativeState.textContent = negativeStockStateText(form.elements.allow_negative_stock.checked);
    });
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      if (!writable) return;
      var e = form.elements;
      var body = {
        company: { name: e.name.value.trim(), phone: e.phone.value.trim(), address: e.address.value.trim() },
        allow_negative_stock: e.allow_negative_stock.checked,
        session_idle_minutes: Number(e.session_idle_minutes.value),
        session_absolute_hours: Number(e.session_absolute_hours.value),
        cost_basis: e.cost_basis.value
      };
      var save = form.querySelector('[data-action="save"]');
      save.disabled = true;
      api('PUT', '/api/settings', body).then(function () {
        negativeState.textContent = negativeStockStateText(body.allow_negative_stock);
        return api('GET', '/api/settings').then(function (s) {
          costState.textContent = costBasisStateText(s && s.cost_basis, s && s.cost_basis_changed_at);
        }, function () {}).then(function () { showNotice('系统参数已保存', 'ok'); });
      }, function (err) { showNotice(errorText(err), 'error'); })
        .finally(function () { save.disabled = false; });
    });
  }

  var settings = cardLoader(stateBox, {
    load: function () { return api('GET', '/api/settings'); },
    isEmpty: function () { return false; },
    show: function (s) {
      stateBox.innerHTML = '';
      fill(s);
      form.hidden = false;
      bind();
    }
  });

  var remember = mount.querySelector('[data-role="remember-card"]');
  var loads = [settings.reload().catch(function (err) { showNotice(errorText(err), 'error'); })];
  if (remember) loads.push(rememberCard(remember));
  return Promise.all(loads);
}

function rememberCard(card) {
  card.innerHTML = '<div class="card-head">本机免输</div>' +
    '<div class="page-sub">钥匙串只保存服务端签发的随机凭据，不保存本机口令；凭据 30 天后失效。</div>' +
    '<div data-role="remember-state-box"></div><div data-role="remember-body" hidden>' +
    '<label class="inline-check"><input type="radio" name="remember" value="on"> 30 天内免输本机口令</label> ' +
    '<label class="inline-check"><input type="radio" name="remember" value="off"> 每次启动都要输入本机口令</label>' +
    '<div class="hint" data-role="remember-state"></div>' +
    '<div class="form-actions"><button type="button" class="btn primary" data-action="remember-save">保存本机免输设置</button>' +
    '<button type="button" class="btn" data-action="remember-clear">清除本机记忆</button></div></div>';
  var box = card.querySelector('[data-role="remember-state-box"]');
  var body = card.querySelector('[data-role="remember-body"]');
  var line = card.querySelector('[data-role="remember-state"]');

  var loader = cardLoader(box, {
    load: function () { return api('GET', '/api/local/remember/setting'); },
    isEmpty: function () { return false; },
    show: function (s) {
      box.innerHTML = '';
      var on = !(s && s.enabled === false);
      card.querySelector('input[value="' + (on ? 'on' : 'off') + '"]').checked = true;
      line.textContent = rememberStateText(s);
      body.hidden = false;
    }
  });

  function reread() { return loader.reload().catch(function () {}); }

  card.addEventListener('click', function (event) {
    var target = event.target.closest('[data-action]');
    if (!target) return;
    var action = target.getAttribute('data-action');
    if (action === 'remember-save') {
      var enabled = !!card.querySelector('input[value="on"]').checked;
      target.disabled = true;
      api('PUT', '/api/local/remember/setting', { enabled: enabled }).then(function (answer) {
        if (enabled && answer && answer.remember_token) {
          return saveRememberToken(answer.remember_token).then(function (stored) {
            if (!stored) {
              return reread().then(function () {
                showNotice('设置已保存，但未能写入系统钥匙串；下次启动仍需输入口令', 'error');
              });
            }
            return reread().then(function () { showNotice('本机免输设置已保存', 'ok'); });
          });
        }
        return (enabled ? Promise.resolve() : clearRememberToken()).then(reread)
          .then(function () { showNotice('本机免输设置已保存', 'ok'); });
      }, function (err) { showNotice(errorText(err), 'error'); })
        .finally(function () { target.disabled = false; });
    } else if (action === 'remember-clear') {
      askConfirm('清除后，下次启动需要重新输入本机口令。', { okText: '清除', cancelText: '取消' }).then(function (yes) {
        if (!yes) return;
        return api('POST', '/api/local/remember/clear', {}).then(function () {
          return clearRememberToken().then(reread).then(function () { showNotice('本机记忆已清除', 'ok'); });
        }, function (err) { showNotice(errorText(err), 'error'); });
      });
    }
  });

  return reread();
}

registerFixedPage('users', userPage);
registerFixedPage('settings', settingPage);

exportForTests({
  userUpdateBody: userUpdateBody, userRoleText: userRoleText, negativeStockStateText: negativeStockStateText,
  costBasisStateText: costBasisStateText, rememberStateText: rememberStateText, settingsFormValues: settingsFormValues
});
