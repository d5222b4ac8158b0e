// ---------------------------------------------------------- navigation

var NAV_GROUPS = [
  { key: 'purchase', title: '采购' },
  { key: 'sales', title: '销售' },
  { key: 'stock', title: '库存' },
  { key: 'finance', title: '财务' },
  { key: 'master', title: '基础资料' },
  { key: 'system', title: '系统' }
];

var NAV_LAYOUT = [
  { group: 'purchase' }, { group: 'sales' }, { group: 'stock' }, { group: 'finance' },
  { page: 'dashboard' }, { page: 'sales-report' }, { page: 'reports' },
  { group: 'master' }, { group: 'system' }
];

// Pages that later work fills in show a plain placeholder until then.
function unavailablePage(title) {
  return function (mount) {
    mount.innerHTML = '<div class="page-head"><div><h2>' + escapeHtml(title) + '</h2></div></div>' +
      '<div class="card"><p class="page-sub">该功能暂未开放。</p></div>';
  };
}

function fixedPage(key, title, group, permission) {
  return { key: key, title: title, group: group, permission: permission, render: unavailablePage(title) };
}

var FIXED_PAGES = [
  fixedPage('purchase', '采购入库', 'purchase', ''),
  fixedPage('purchase-return', '采购退货', 'purchase', ''),
  fixedPage('purchase-orders', '采购订单', 'purchase', ''),
  fixedPage('sales', '销售出库', 'sales', ''),
  fixedPage('sales-return', '销售退货', 'sales', ''),
  fixedPage('other-in', '其他入库', 'stock', ''),
  fixedPage('other-out', '其他出库', 'stock', ''),
  fixedPage('sales-orders', '销售订单', 'sales', ''),
  fixedPage('transfer', '调拨', 'stock', ''),
  fixedPage('stocktake', '盘点', 'stock', ''),
  fixedPage('cost-adjust', '成本调整', 'finance', ''),
  fixedPage('ar-ap', '收付款', 'finance', ''),
  fixedPage('statement', '对账单', 'finance', ''),
  fixedPage('item-categories', '商品分类', 'master', 'item.read'),
  fixedPage('openings', '期初导入', 'master', 'opening.write'),
  fixedPage('stock', '库存', 'stock', ''),
  fixedPage('print-templates', '打印模板', 'system', ''),
  fixedPage('reports', '报表', '', ''),
  fixedPage('dashboard', '经营看板', '', 'finance.read'),
  fixedPage('sales-report', '销售报表', '', 'finance.read'),
  fixedPage('users', '用户', 'system', 'user.read'),
  fixedPage('audit', '审计日志', 'system', 'audit.read'),
  fixedPage('settings', '系统参数', 'system', 'setting.read'),
  fixedPage('restore', '备份与恢复', 'system', 'setting.read'),
  fixedPage('about', '关于与诊断', 'system', '')
];

// A page family replaces the placeholder of its menu entry with its renderer.
function registerFixedPage(key, render) {
  for (var i = 0; i < FIXED_PAGES.length; i++) {
    if (FIXED_PAGES[i].key === key) {
      FIXED_PAGES[i].render = render;
      return;
    }
  }
  throw new Error('unknown fixed page: ' + key);
}

function groupOf(key) {
  for (var i = 0; i < NAV_GROUPS.length; i++) if (NAV_GROUPS[i].key === key) return NAV_GROUPS[i];
  return null;
}

// Menu entries in order: {type: "group", key, title, pages} or {type: "page", page}.
function buildNavModel(pages) {
  var byGroup = {};
  var topLevel = [];
  pages.forEach(function (page) {
    if (page.group && groupOf(page.group)) {
      (byGroup[page.group] = byGroup[page.group] || []).push(page);
    } else {
      topLevel.push(page);
    }
  });
  var entries = [];
  var usedGroups = {};
  var usedPages = {};
  NAV_LAYOUT.forEach(function (slot) {
    if (slot.group) {
      if (byGroup[slot.group] && byGroup[slot.group].length) {
        entries.push({ type: 'group', key: slot.group, title: groupOf(slot.group).title, pages: byGroup[slot.group] });
        usedGroups[slot.group] = true;
      }
      return;
    }
    for (var i = 0; i < topLevel.length; i++) {
      if (topLevel[i].key === slot.page) {
        entries.push({ type: 'page', page: topLevel[i] });
        usedPages[slot.page] = true;
        return;
      }
    }
  });
  NAV_GROUPS.forEach(function (g) {
    if (!usedGroups[g.key] && byGroup[g.key] && byGroup[g.key].length) {
      entries.push({ type: 'group', key: g.key, title: g.title, pages: byGroup[g.key] });
    }
  });
  topLevel.forEach(function (page) {
    if (!usedPages[page.key]) entries.push({ type: 'page', page: page });
  });
  return entries;
}

function buildNav(pages) {
  var nav = byId('nav');
  var html = '';
  buildNavModel(pages).forEach(function (entry) {
    if (entry.type === 'page') {
      html += '<button type="button" class="nav-top" data-key="' + escapeHtml(entry.page.key) + '">' +
        escapeHtml(entry.page.title) + '</button>';
      return;
    }
    html += '<div class="nav-group" data-group="' + escapeHtml(entry.key) + '">' +
      '<button type="button" class="nav-group-title" data-group-toggle="' + escapeHtml(entry.key) +
      '" aria-expanded="false"><span>' + escapeHtml(entry.title) + '</span><span class="nav-chevron">›</span></button>' +
      '<div class="nav-group-items">';
    entry.pages.forEach(function (page) {
      html += '<button type="button" data-key="' + escapeHtml(page.key) + '" data-group="' + escapeHtml(entry.key) + '">' +
        escapeHtml(page.title) + '</button>';
    });
    html += '</div></div>';
  });
  nav.innerHTML = html;
}

function setGroupOpen(groupEl, open) {
  groupEl.classList.toggle('open', open);
  var title = groupEl.querySelector('.nav-group-title');
  if (title) title.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function openOnlyGroup(key) {
  Array.prototype.forEach.call(byId('nav').querySelectorAll('.nav-group'), function (g) {
    setGroupOpen(g, g.getAttribute('data-group') === key);
  });
}

function bindNavOnce() {
  if (navHandlersBound) return;
  navHandlersBound = true;
  byId('nav').addEventListener('click', function (event) {
    var toggle = event.target.closest('[data-group-toggle]');
    if (toggle) {
      var groupEl = toggle.closest('.nav-group');
      if (groupEl.classList.contains('open')) setGroupOpen(groupEl, false);
      else openOnlyGroup(groupEl.getAttribute('data-group'));
      return;
    }
    var button = event.target.closest('button[data-key]');
    if (!button) return;
    var page = findPage(button.getAttribute('data-key'));
    setNavOpen(false);
    if (page) goToPage(page);
  });
  byId('health').addEventListener('click', function (event) {
    if (event.target.closest('[data-action="logout"]')) signOut();
  });
  var toggle = byId('nav-toggle');
  if (toggle) {
    toggle.addEventListener('click', function () {
      setNavOpen(!document.querySelector('.sidebar').classList.contains('nav-open'));
    });
  }
  byId('main').addEventListener('click', function (event) {
    if (event.target.closest('[data-page-refresh]')) reloadCurrentPage();
  });
}

function markActive(page) {
  var nav = byId('nav');
  Array.prototype.forEach.call(nav.querySelectorAll('.active'), function (el) { el.classList.remove('active'); });
  var selector = 'button[data-key="' + cssEscape(page.key) + '"]';
  var button = nav.querySelector(selector);
  if (button) button.classList.add('active');
  var groupEl = button ? button.closest('.nav-group') : null;
  if (groupEl) {
    groupEl.classList.add('active');
    openOnlyGroup(groupEl.getAttribute('data-group'));
  }
}

function cssEscape(text) {
  if (global.CSS && typeof global.CSS.escape === 'function') return global.CSS.escape(text);
  return String(text).replace(/["\\]/g, '\\$&');
}

function findPage(key) {
  for (var i = 0; i < state.allPages.length; i++) if (state.allPages[i].key === key) return state.allPages[i];
  return null;
}

function hashPageKey(hash) {
  var h = String(hash || '');
  if (h.indexOf('#/') !== 0) return '';
  var raw = h.slice(2);
  if (raw === '') return '';
  var key;
  try { key = decodeURIComponent(raw); } catch (e) { return ''; }
  if (key === '' || /[\s/]/.test(key)) return '';
  return key;
}

function pageHash(key) { return '#/' + encodeURIComponent(key); }

// The current page's menu entry and a failed page's "刷新" mount the page
// again; unsaved input is asked about first.
function reloadCurrentPage() {
  var page = findPage(state.current);
  if (!page) return Promise.resolve();
  return confirmLeavePage().then(function (leave) {
    if (leave && page.key === state.current) return mountPage(page);
  });
}

function goToPage(page) {
  if (page.key === state.current) return reloadCurrentPage();
  return confirmLeavePage().then(function (leave) {
    if (!leave) return;
    global.history.pushState(null, '', pageHash(page.key));
    routeSeq += 1;
    return mountPage(page);
  });
}

function handleHashChange() {
  if (!state.allPages.length) return Promise.resolve();
  var key = hashPageKey(global.location.hash);
  var page = findPage(key);
  if (page && page.key === state.current) return Promise.resolve();
  // hashchange and popstate both report one step back or forward.
  if (pendingRouteKey !== null && key === pendingRouteKey) return Promise.resolve();
  var seq = ++routeSeq;
  pendingRouteKey = key;
  return confirmLeavePage().then(function (leave) {
    if (pendingRouteKey === key) pendingRouteKey = null;
    if (seq !== routeSeq) return;
    if (!leave) {
      if (state.current) global.history.replaceState(null, '', pageHash(state.current));
      return;
    }
    if (!page) {
      var first = state.allPages[0];
      global.history.replaceState(null, '', pageHash(first.key));
      if (first.key !== state.current) return mountPage(first);
      return;
    }
    return mountPage(page);
  });
}

function clearMain() {
  var main = byId('main');
  Array.prototype.slice.call(main.children).forEach(function (child) {
    if (KEEP_IN_MAIN.indexOf(child.id) < 0) child.remove();
  });
}

var ui = {};

function mountPage(page) {
  setUnsavedGuard(null);
  state.current = page.key;
  markActive(page);
  writeStored(NAV_STORAGE_KEY, page.key);
  var seq = ++mountSeq;
  var section = document.createElement('section');
  section.className = 'page';
  var swapped = false;
  var live = true;
  function swap() {
    if (swapped) return live;
    swapped = true;
    live = seq === mountSeq;
    if (!live) return false;
    clearMain();
    showNotice('');
    var main = byId('main');
    main.appendChild(section);
    main.scrollTop = 0;
    return true;
  }
  var timer = setTimeout(swap, MOUNT_WAIT_MS);
  var rendering;
  try {
    rendering = Promise.resolve(page.render(section, ui));
  } catch (err) {
    rendering = Promise.reject(err);
  }
  return rendering.then(function () {
    clearTimeout(timer);
    swap();
  }, function (err) {
    clearTimeout(timer);
    // A page shown after 1.5 s may fail once a newer page is up: its error
    // no longer belongs on screen.
    if (!swap() || seq !== mountSeq) return;
    showNotice(errorText(err), 'error');
    // Pages with cards show the failure in them; a page that failed before
    // drawing anything gets a card with the message and "刷新".
    if (!section.querySelector('.state.error, [data-page-refresh]')) section.appendChild(failedPageCard(page, err));
  });
}

function failedPageCard(page, err) {
  var card = document.createElement('div');
  card.className = 'card';
  card.innerHTML = '<div class="card-head">' + escapeHtml(page.title) + '</div>' +
    '<div class="state error"><span class="state-text">' + escapeHtml(errorText(err)) + '</span>' +
    '<button type="button" class="btn small" data-page-refresh>刷新</button></div>';
  return card;
}

// At narrow widths the menu folds into the button above the page.
function setNavOpen(open) {
  var sidebar = document.querySelector('.sidebar');
  var toggle = byId('nav-toggle');
  if (sidebar) sidebar.classList.toggle('nav-open', open);
  if (toggle) toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
}

// -------------------------------------------------------- sign-in screens

function removeFragment() {
  global.history.replaceState(null, '', global.location.pathname + global.location.search);
}

function fragmentToken() {
  var h = global.location.hash.replace(/^#/, '');
  var m = /(?:^|&)t=([0-9a-f]+)/.exec(h);
  return m ? m[1] : '';
}

function setText(id, text) {
  var el = byId(id);
  if (el) el.textContent = text;
}

// Common steps of the sign-in screens; returns the card to fill.
function beginSignInScreen(label) {
  state.current = null;
  state.allPages = [];
  sessionExpiredShown = false;
  mountSeq += 1;               // a page still rendering must not swap in
  unsavedGuard = null;
  stopDraftTimer();
  byId('nav').innerHTML = '';
  document.body.classList.remove('signed-in');   // no empty menu beside a sign-in card
  setNavOpen(false);
  setText('mode-label', label);
  byId('health').innerHTML = '';
  showNotice('');
  clearMain();
  var card = document.createElement('div');
  card.className = 'login-card';
  byId('main').appendChild(card);
  updateNetworkBanner();
  return card;
}

function fieldHtml(label, name, type, autocomplete) {
  return '<label class="field"><span>' + escapeHtml(label) + '</span>' +
    '<input type="' + type + '" name="' + name + '" autocomplete="' + autocomplete + '"></label>';
}

function cardHead(title, hint) {
  return '<h2>' + escapeHtml(title) + '</h2><div class="hint">' + escapeHtml(hint) + '</div>';
}

function passwordLengthOk(pw) { return pw.length >= 8 && pw.length <= 128; }

// Runs a submit handler with the submit button disabled; errors become notices.
function submitting(form, handler) {
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    sessionExpiredShown = false;
    var buttons = form.querySelectorAll('button');
    Array.prototype.forEach.call(buttons, function (b) { b.disabled = true; });
    Promise.resolve()
      .then(handler)
      .catch(function (err) { showNotice(errorText(err), 'error'); })
      .finally(function () {
        Array.prototype.forEach.call(buttons, function (b) { b.disabled = false; });
      });
  });
}

function renderLocalGate(message) {
  var card = beginSignInScreen('单机版');
  card.innerHTML = cardHead('青柚进销存', message || '请输入本机口令') +
    '<form novalidate>' + fieldHtml('本机口令', 'password', 'password', 'current-password') +
    '<div class="form-actions"><button type="submit" class="btn primary">进入</button></div></form>';
  var form = card.querySelector('form');
  submitting(form, function () {
    return localPasswordLogin(form.elements.password.value).then(function () {
      removeFragment();
      return bootstrap();
    });
  });
  form.elements.password.focus();
}

function renderLocalPasswordSetup() {
  var card = beginSignInScreen('单机版');
  card.innerHTML = cardHead('设置本机口令',
    '这台机器已有数据。设置口令后，下次启动需要先输入口令才能进入；也可以跳过，跳过则保持双击直接进入。') +
    '<form novalidate>' + fieldHtml('口令', 'password', 'password', 'new-password') +
    fieldHtml('确认口令', 'confirm', 'password', 'new-password') +
    '<div class="hint">口令长度 8–128 个字符</div>' +
    '<div class="form-actions"><button type="submit" class="btn primary">设置口令</button>' +
    '<button type="button" class="btn" data-action="skip">跳过</button></div></form>';
  var form = card.querySelector('form');
  submitting(form, function () {
    var pw = form.elements.password.value;
    if (pw !== form.elements.confirm.value) throw new Error('两次输入的口令不一致');
    if (!passwordLengthOk(pw)) throw new Error('口令长度应为 8–128 个字符');
    return api('POST', '/api/local/password', { password: pw })
      .then(function () { return localPasswordLogin(pw); })
      .then(function () { removeFragment(); return bootstrap(); });
  });
  card.querySelector('[data-action="skip"]').addEventListener('click', function () {
    api('POST', '/api/local/password/skip')
      .then(function () { return bootstrap(); })
      .catch(function (err) { showNotice(errorText(err), 'error'); });
  });
  form.elements.password.focus();
}

function renderLogin(message) {
  var card = beginSignInScreen('请登录');
  card.innerHTML = cardHead('登录 青柚进销存', message || '请输入用户名与口令') +
    '<form novalidate>' + fieldHtml('用户名', 'username', 'text', 'username') +
    fieldHtml('口令', 'password', 'password', 'current-password') +
    '<div class="form-actions"><button type="submit" class="btn primary">登录</button></div></form>';
  var form = card.querySelector('form');
  submitting(form, function () {
    return api('POST', '/api/login', {
      username: form.elements.username.value.trim(),
      password: form.elements.password.value
    }).then(function (answer) {
      if (answer && answer.csrf) state.csrf = answer.csrf;
      if (answer && answer.must_change_password) {
        renderChangePassword();
        return;
      }
      return bootstrap();
    });
  });
  form.elements.username.focus();
}

// A first sign-in and a reset password both end here: the words fit either.
var FORCED_PASSWORD_TEXT = '请设置新口令后继续使用（首次登录或口令被重置时需要）';

function renderChangePassword(message) {
  var card = beginSignInScreen('请修改口令');
  card.innerHTML = cardHead('修改口令', message || FORCED_PASSWORD_TEXT) +
    '<form novalidate>' + fieldHtml('原口令', 'old_password', 'password', 'current-password') +
    fieldHtml('新口令', 'new_password', 'password', 'new-password') +
    fieldHtml('确认新口令', 'confirm', 'password', 'new-password') +
    '<div class="hint">口令长度 8–128 个字符</div>' +
    '<div class="form-actions"><button type="submit" class="btn primary">保存并继续</button></div></form>';
  var form = card.querySelector('form');
  submitting(form, function () {
    var next = form.elements.new_password.value;
    if (next !== form.elements.confirm.value) throw new Error('两次输入的新口令不一致');
    if (!passwordLengthOk(next)) throw new Error('口令长度应为 8–128 个字符');
    return api('POST', '/api/password/change', {
      old_password: form.elements.old_password.value,
      new_password: next
    }).then(function (answer) {
      if (answer && answer.csrf) state.csrf = answer.csrf;
      return bootstrap();
    });
  });
  form.elements.old_password.focus();
}

// Local mode without a local password has no sign-in that could succeed:
// only a new start of the application brings a fresh start-up token.
function renderLocalRestart(reason) {
  var card = beginSignInScreen('单机版');
  card.innerHTML = cardHead('青柚进销存', reason) +
    '<p>本机未设置口令，无法在此页面登录。请退出并重新启动青柚进销存，即可重新进入。</p>';
}

function localRestartOnly() {
  return state.mode === 'local' && !(state.localGate && state.localGate.password_required);
}

function renderSignedOut(message) {
  if (localRestartOnly()) {
    renderLocalRestart('未找到有效的启动凭据。');
    return;
  }
  renderLogin(message);
}

function renderSessionExpired() {
  if (localRestartOnly()) renderLocalRestart('登录已过期。');
  else renderLogin('登录已过期，请重新登录');
  sessionExpiredShown = true;
}

function localPasswordLogin(password) {
  var remember = !(state.localGate && state.localGate.remember_enabled === false) && keychainAvailable();
  // No name: the server signs in the built-in administrator by its id.
  return api('POST', '/api/login', { local: true, password: password, remember: remember })
    .then(function (answer) {
      if (answer && answer.csrf) state.csrf = answer.csrf;
      if (answer && answer.remember_token) return saveRememberToken(answer.remember_token);
      return clearRememberToken();
    });
}

function tryRememberedLogin() {
  if (!keychainAvailable()) return Promise.resolve({ ok: false, message: '' });
  return keychainCall('get').then(function (reply) {
    var token = reply && reply.ok !== false && typeof reply.token === 'string' ? reply.token : '';
    if (!token) return { ok: false, message: '' };
    return api('POST', '/api/local/remember', { token: token }).then(function (answer) {
      if (answer && answer.csrf) state.csrf = answer.csrf;
      return { ok: true, message: '' };
    }, function (err) {
      if (err.status === 401 || err.code === 'REMEMBER_TOKEN_INVALID') {
        return clearRememberToken().then(function () {
          return { ok: false, message: err.message || '本机免输已失效，请重新输入口令' };
        });
      }
      return { ok: false, message: '' };
    });
  });
}

function signOut() {
  return confirmLeavePage().then(function (leave) {
    if (!leave) return;
    flushActiveDraft();
    return api('POST', '/api/session/logout').catch(function (err) {
      if (err.status !== 401) throw err;
    }).then(function () {
      state.csrf = '';
      state.permissions = [];
      renderLogin('已退出登录');
    });
  }).catch(function (err) { showNotice(errorText(err), 'error'); });
}

// ---------------------------------------------------------------- boot

function readMe() {
  return api('GET', '/api/me').catch(function (err) {
    if (err.status === 401) return null;
    throw err;
  });
}

function showDataWarning(text) {
  var main = byId('main');
  var el = byId('data-warning');
  if (!el) {
    el = document.createElement('div');
    el.id = 'data-warning';
    el.className = 'notice warn';
    main.insertBefore(el, main.firstChild);
  }
  el.textContent = text || '';
  el.hidden = !text;
}

function loadPageIndex() {
  return fetch('/gen/pages.json', { credentials: 'same-origin' })
    .then(function (res) {
      if (!res.ok) throw new Error('页面索引读取失败（HTTP ' + res.status + '）');
      return res.text();
    })
    .then(function (text) {
      var list = JSON.parse(text);
      if (!Array.isArray(list)) throw new Error('页面索引格式不正确');
      return list.filter(function (e) {
        return e && typeof e.key === 'string' && /^[A-Za-z0-9_-]+$/.test(e.key) &&
          typeof e.script === 'string' && /^\/gen\/[A-Za-z0-9_-]+\.js$/.test(e.script);
      });
    });
}

function loadPageScripts(index) {
  return index.reduce(function (chain, entry) {
    return chain.then(function () {
      if (loadedScripts[entry.script]) return;
      return loadScript(entry.script).then(function () { loadedScripts[entry.script] = true; });
    });
  }, Promise.resolve());
}

function generatedPage(entry) {
  return {
    key: entry.key,
    title: String(entry.title || entry.key),
    group: entry.group || '',
    permission: entry.permission || '',
    render: function (mount, pageUi) {
      var defs = global.MirvelPages || {};
      var def = defs[entry.key];
      if (!def || typeof def.render !== 'function') throw new Error('页面定义缺失: ' + entry.key);
      return def.render(mount, pageUi);
    }
  };
}

function writeHealthLine(text) {
  var el = byId('health');
  el.textContent = text;
  if (state.mode === 'server') {
    var out = document.createElement('button');
    out.type = 'button';
    out.className = 'link';
    out.setAttribute('data-action', 'logout');
    out.textContent = '退出登录';
    el.appendChild(document.createElement('br'));
    el.appendChild(out);
  }
}

function bootstrap() {
  var health;
  var healthLine = '';
  return api('GET', '/api/health')
    .then(function (h) {
      health = h || {};
      state.mode = health.mode || '';
      state.localGate = health.local_gate || {};
      setText('mode-label', state.mode === 'local' ? '单机版' : '网络版');
      healthLine = 'v' + health.version + ' · schema v' + health.schema_version;
      setText('health', healthLine);
      return readMe();
    })
    .then(function (me) {
      var local = state.mode === 'local';
      if (!me && local && state.localGate.password_required) {
        removeFragment();   // the start-up token never signs in once a password exists
        return tryRememberedLogin().then(function (r) {
          if (!r.ok) { renderLocalGate(r.message); return null; }
          return api('GET', '/api/me');
        });
      }
      if (!me) {
        var token = local ? fragmentToken() : '';
        if (!token) {
          if (!local && fragmentToken()) removeFragment();
          renderSignedOut('请使用用户名与口令登录');
          return null;
        }
        // Setting or skipping the local password needs the administrator's
        // session, so the start-up token is exchanged before the offer.
        return api('POST', '/api/session', { token: token }).then(function (answer) {
          if (answer && answer.csrf) state.csrf = answer.csrf;
          removeFragment();
          if (state.localGate.prompt_set_password) {
            renderLocalPasswordSetup();
            return null;
          }
          return api('GET', '/api/me');
        }, function (err) {
          if (err.code === 'LOCAL_PASSWORD_REQUIRED') {
            removeFragment();
            renderLocalGate();
            return null;
          }
          throw err;
        });
      }
      return me;
    })
    .then(function (me) {
      if (!me) return;
      if (me.csrf) state.csrf = me.csrf;
      state.permissions = Array.isArray(me.permissions) ? me.permissions.slice() : [];
      if (me.must_change_password) {
        renderChangePassword();
        return;
      }
      showDataWarning(health.data_dir_warning);
      return loadPageIndex().then(function (index) {
        return loadPageScripts(index).then(function () {
          var pages = index.map(generatedPage).concat(FIXED_PAGES);
          state.allPages = pages.filter(function (p) { return !p.permission || can(p.permission); });
          buildNav(state.allPages);
          document.body.classList.add('signed-in');
          desktopUpdateAfterSignIn();
          setText('mode-label', state.mode === 'local' ? '单机版' : '网络版');
          writeHealthLine(healthLine);
          var first = findPage(hashPageKey(global.location.hash)) ||
            findPage(readStored(NAV_STORAGE_KEY) || '') || state.allPages[0];
          if (hashPageKey(global.location.hash) !== first.key) {
            global.history.replaceState(null, '', pageHash(first.key));
          }
          state.current = null;
          return mountPage(first);
        });
      });
    })
    .catch(function (err) {
      if (err && err.status === 401) {
        renderSignedOut('请使用用户名与口令登录');
        return;
      }
      showNotice('加载失败: ' + errorText(err), 'error');
    });
}

exportForTests({ hashPageKey: hashPageKey, buildNavModel: buildNavModel, FIXED_PAGES: FIXED_PAGES });
