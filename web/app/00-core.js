/* 青柚进销存 page script: the core every page uses.
 * tools/embed_web.py joins the files of web/app/ in the byte order of their
 * names inside one closure and serves the result as "/app.js"; a function
 * declared in any file is visible in all of them, top-level statements run
 * in file order. This file: one request function, dialogs, notices, number
 * formats, drafts, downloads. 10-: sign-in and the menu; 20-: master data;
 * 30- and later: one file per page family, each registering its renderers
 * with registerFixedPage(); 90-: start-up.
 * Invariants:
 *   1. Every request to the API goes through api(); it alone sets headers,
 *      the CSRF token, the time-out and the session-expiry switch.
 *   2. User text reaches the page only through textContent or escapeHtml().
 *   3. The only globals read or set are window.MirvelPages and the desktop
 *      shell's callbacks.
 */
var inBrowser = typeof document !== 'undefined' && typeof global.location !== 'undefined';

var REQUEST_TIMEOUT_MS = 15000;
var MOUNT_WAIT_MS = 1500;
var DRAFT_INTERVAL_MS = 30000;
var DIRTY_PUSH_MS = 500;
var NAV_STORAGE_KEY = 'mirvel.nav.page';
var DRAFT_KEY_PREFIX = 'mirvel.draft.v1.';
var KEEP_IN_MAIN = ['notice', 'data-warning', 'network-warning'];

// Pure helpers handed to the Node unit tests; every file adds its own.
var testExports = {};

function exportForTests(members) {
  Object.keys(members).forEach(function (k) { testExports[k] = members[k]; });
}

// ---------------------------------------------------------------- state

var state = {
  current: null,      // key of the mounted page; null while a sign-in screen shows
  allPages: [],       // pages the user may open, in menu order
  csrf: '',
  permissions: [],    // "*" stands for every permission
  mode: '',           // "local" or "server"
  localGate: {}
};

var apiBase = inBrowser ? resolveApiBase(global.location.href) : '';
var pendingWrites = 0;
var unsavedGuard = null;
var activeDraftFlush = null;
var draftTimer = null;
var mergedTraders = null;   // null, or {customers: Set, suppliers: Set}
var dialogOpen = false;
var mountSeq = 0;
var routeSeq = 0;
var pendingRouteKey = null;
var loadedScripts = {};
var navHandlersBound = false;

// ------------------------------------------------------- text functions

function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function emptyRow(text, colspan) {
  return '<tbody><tr><td class="empty" colspan="' + Math.max(1, Number(colspan) || 1) + '">' +
    escapeHtml(text) + '</td></tr></tbody>';
}

function itemOptionText(item) {
  if (!item) return '';
  return [item.code, item.name, item.spec]
    .map(function (part) { return part === null || part === undefined ? '' : String(part).trim(); })
    .filter(function (part) { return part !== ''; })
    .join(' ');
}

function errorText(err) {
  if (err && err.message) return String(err.message);
  return String(err);
}

function pad2(n) { return (n < 10 ? '0' : '') + n; }

// The local calendar date: business dates follow the user's clock, not UTC.
function todayText(date) {
  var d = date || new Date();
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
}

var BIZ_CATEGORY_TEXT = { GIFT: '赠品', USAGE: '领用', LOSS: '报损', OPENING: '期初', OTHER: '其他' };

function bizCategoryText(code) {
  return Object.prototype.hasOwnProperty.call(BIZ_CATEGORY_TEXT, code) ? BIZ_CATEGORY_TEXT[code] : '';
}

var BIZ_TYPE_TEXT = {
  PUR_IN: '采购入库', PUR_RET: '采购退货', SAL_OUT: '销售出库', SAL_RET: '销售退货',
  OTH_IN: '其他入库', OTH_OUT: '其他出库', STK_TRF: '调拨出库', STK_TRF_IN: '调拨入库',
  STK_CNT_IN: '盘盈', STK_CNT_OUT: '盘亏', STK_CNT: '盘点调整', CST_ADJ: '成本调整'
};

function bizTypeText(code) {
  if (code === 'REVERSE') return '反审核回冲';
  var text = code === null || code === undefined ? '' : String(code);
  if (/_REVERSE$/.test(text)) return bizTypeText(text.slice(0, -'_REVERSE'.length)) + '回冲';
  return Object.prototype.hasOwnProperty.call(BIZ_TYPE_TEXT, text) ? BIZ_TYPE_TEXT[text] : text;
}

function newRequestId() {
  var c = global.crypto;
  if (c && typeof c.randomUUID === 'function') {
    try { return c.randomUUID(); } catch (e) { /* insecure context: fall through */ }
  }
  return 'rid-' + Date.now().toString(36) + '-' + (Math.random().toString(36).slice(2) + '00000000').slice(0, 8);
}

function csvField(value) {
  if (value === null || value === undefined) return '';
  var text = String(value);
  if (/[",\r\n]/.test(text)) return '"' + text.replace(/"/g, '""') + '"';
  return text;
}

// ------------------------------------------------------- number formats
// Quantities are integers of ten-thousandths and money is integer cents;
// both are computed with BigInt so no float rounding ever creeps in.

function toBigInt(value) {
  if (typeof value === 'bigint') return value;
  if (typeof value === 'number') {
    if (!Number.isFinite(value) || !Number.isInteger(value)) return null;
    return BigInt(value);
  }
  if (typeof value === 'string' && /^\s*-?\d+\s*$/.test(value)) return BigInt(value.trim());
  return null;
}

// Half away from zero: floor((n + floor(d/2)) / d) for n >= 0, mirrored below 0.
function divRoundHalfAway(n, d) {
  if (n < 0n) return -divRoundHalfAway(-n, d);
  return (n + d / 2n) / d;
}

function money(cents) {
  var v = cents === null || cents === undefined || cents === '' ? 0 : cents;
  var big = toBigInt(v);
  if (big === null) {
    var num = Number(v);
    return Number.isFinite(num) ? (num / 100).toFixed(2) : '0.00';
  }
  var neg = big < 0n;
  var abs = neg ? -big : big;
  var whole = abs / 100n;
  var frac = abs % 100n;
  return (neg ? '-' : '') + whole.toString() + '.' + (frac < 10n ? '0' : '') + frac.toString();
}

function qtyText(value) {
  if (value === null || value === undefined || value === '') return '';
  if (typeof value === 'string') return value;
  var big = toBigInt(value);
  if (big === null) return String(value);
  var neg = big < 0n;
  var abs = neg ? -big : big;
  var whole = abs / 10000n;
  var rest = abs % 10000n;
  var text = whole.toString();
  if (rest !== 0n) text += '.' + rest.toString().padStart(4, '0').replace(/0+$/, '');
  return (neg ? '-' : '') + text;
}

function parseQty(text, allowZero) {
  var t = text === null || text === undefined ? '' : String(text).trim();
  var m = /^(-?)(\d+)(?:\.(\d+))?$/.exec(t);
  if (!m) return null;
  var decimals = m[3] || '';
  if (decimals.length > 4) return null;
  var whole = m[2].replace(/^0+/, '');
  if (whole.length > 9) return null;
  var scaled = BigInt(whole || '0') * 10000n + BigInt((decimals + '0000').slice(0, 4));
  if (scaled === 0n) return allowZero ? '0' : null;   // minus zero counts as zero
  if (m[1] === '-') return null;
  return scaled.toString();
}

function qtyAmountBig(qtyScaled, priceCents) {
  var q = toBigInt(qtyScaled);
  var p = toBigInt(priceCents === null || priceCents === undefined || priceCents === '' ? 0 : priceCents);
  if (q === null || p === null) return null;
  return divRoundHalfAway(q * p, 10000n);
}

function qtyAmountCents(qtyScaled, priceCents) {
  if (qtyScaled === null || qtyScaled === undefined) return 0;
  var amount = qtyAmountBig(qtyScaled, priceCents);
  return amount === null ? 0 : Number(amount);
}

function qtyAmountText(qtyScaled, priceCents) {
  if (qtyScaled === null || qtyScaled === undefined) return '—';
  var amount = qtyAmountBig(qtyScaled, priceCents);
  return amount === null ? '—' : money(amount);
}

function qtyIsNegative(value) {
  return String(value === null || value === undefined ? '' : value).charAt(0) === '-';
}

// Tax of one line on whole cents, so that net + tax is always the gross amount.
function taxForAmount(amountCents, rateBp, includesTax) {
  var amount = toBigInt(amountCents === null || amountCents === undefined || amountCents === '' ? 0 : amountCents);
  var rate = toBigInt(rateBp === null || rateBp === undefined || rateBp === '' ? 0 : rateBp);
  if (amount === null) amount = 0n;
  if (rate === null || rate === 0n) return { net: Number(amount), tax: 0 };
  var tax;
  var net;
  if (includesTax) {
    tax = divRoundHalfAway(amount * rate, 10000n + rate);
    net = amount - tax;
  } else {
    tax = divRoundHalfAway(amount * rate, 10000n);
    net = amount;
  }
  return { net: Number(net), tax: Number(tax) };
}

// --------------------------------------------------------- API address

function isLoopbackHost(hostname) {
  var h = String(hostname || '').toLowerCase();
  return h === 'localhost' || h === '[::1]' || h === '::1' || /^127(\.\d{1,3}){3}$/.test(h);
}

// The `api` parameter serves development against a separately started back
// end; it is honoured only for the page's own origin or a loopback address,
// so a crafted link cannot send the session's requests elsewhere.
function resolveApiBase(href) {
  var page;
  try { page = new URL(href); } catch (e) { return ''; }
  var raw = page.searchParams.get('api');
  if (!raw) return '';
  var target;
  try { target = new URL(raw, page.href); } catch (e) { return ''; }
  if (target.protocol !== 'http:' && target.protocol !== 'https:') return '';
  if (target.username || target.password) return '';
  if (target.origin !== page.origin && !isLoopbackHost(target.hostname)) return '';
  return target.origin + target.pathname.replace(/\/+$/, '');
}

// ------------------------------------------------------------ requests

function requestError(message, extra) {
  var err = new Error(message);
  err.status = undefined;
  err.code = undefined;
  err.network = false;
  err.timedOut = false;
  if (extra) Object.keys(extra).forEach(function (k) { err[k] = extra[k]; });
  return err;
}

function pathOnly(path) {
  return String(path).split('?')[0].split('#')[0];
}

// A write may be sent again only when the server can recognise the repeat.
function isRepeatableWrite(body) {
  return !!(body && typeof body === 'object' && typeof body.request_id === 'string' && body.request_id !== '');
}

function sendOnce(url, options) {
  var controller = typeof AbortController === 'function' ? new AbortController() : null;
  var timer = null;
  var opts = Object.assign({}, options);
  if (controller) {
    opts.signal = controller.signal;
    timer = setTimeout(function () { controller.abort(); }, REQUEST_TIMEOUT_MS);
  }
  // The timer covers reading the body too.
  return fetch(url, opts)
    .then(function (res) {
      return res.text().then(function (text) {
        var payload = null;
        if (text !== '') {
          try { payload = JSON.parse(text); } catch (e) { payload = null; }
        }
        return { status: res.status, ok: res.ok, payload: payload };
      });
    })
    .catch(function (err) {
      var aborted = !!(err && err.name === 'AbortError') || !!(controller && controller.signal.aborted);
      throw requestError(String(err && err.message || err), { network: true, timedOut: aborted });
    })
    .finally(function () { if (timer) clearTimeout(timer); });
}

function apiRequest(method, path, body) {
  var headers = { 'X-API-Version': '1' };
  if (state.csrf && method !== 'GET') headers['X-CSRF-Token'] = state.csrf;
  var options = { method: method, credentials: 'include', headers: headers };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  var reading = method === 'GET' || method === 'HEAD';

  function attempt() {
    return sendOnce(apiBase + path, options).then(onAnswer, onFailure);
  }

  function onFailure(err) {
    var timedOut = !!err.timedOut;
    var base = timedOut
      ? '请求超过 ' + REQUEST_TIMEOUT_MS / 1000 + ' 秒未响应，请检查网络后重试'
      : '网络连接失败，请检查网络后重试';
    if (reading) {
      throw requestError(base + '（可点「刷新」重试）', { network: true, timedOut: timedOut });
    }
    if (!isRepeatableWrite(body)) {
      // Sending it again could save the same thing twice.
      var unknown = (timedOut ? '请求超时' : '网络连接失败') +
        '，无法确认本次提交是否已保存。请先刷新列表核对，确认未保存后再重新提交。';
      return askAlert(unknown).then(function () {
        throw requestError(unknown, { network: true, timedOut: timedOut });
      });
    }
    return askConfirm(base + '。是否重试本次提交？', { okText: '重试', cancelText: '取消' }).then(function (again) {
      if (again) return attempt();
      throw requestError(timedOut ? '请求超时，已取消提交' : '网络连接失败，已取消提交',
        { network: true, timedOut: timedOut });
    });
  }

  function onAnswer(answer) {
    if (answer.status < 200 || answer.status > 299) {
      var bare = pathOnly(path);
      if (answer.status === 401 && state.current && bare !== '/api/login' && bare !== '/api/session') {
        flushActiveDraft();
        stopDraftTimer();
        renderSessionExpired();
      }
      var payload = answer.payload;
      var message = payload && payload.message ? String(payload.message) : 'HTTP ' + answer.status;
      throw requestError(message, { status: answer.status, code: payload && payload.code ? payload.code : undefined });
    }
    if (method === 'GET') {
      var bare2 = pathOnly(path);
      if (bare2 === '/api/customers' || bare2 === '/api/suppliers') {
        return filterMergedTraders(bare2, answer.payload);
      }
    }
    return answer.payload;
  }

  return attempt();
}

function api(method, path, body) {
  var writing = method !== 'GET' && method !== 'HEAD';
  if (!writing) return apiRequest(method, path, body);
  pendingWrites += 1;
  return apiRequest(method, path, body).finally(function () { pendingWrites -= 1; });
}

function loadMergedTraders() {
  if (mergedTraders) return Promise.resolve(mergedTraders);
  var sets = { customers: new Set(), suppliers: new Set() };
  return fetch(apiBase + '/api/partners', { credentials: 'include' })
    .then(function (res) { return res.ok ? res.json() : []; })
    .then(function (rows) {
      if (!Array.isArray(rows)) return;
      rows.forEach(function (row) {
        if (!row || !row.merged_into) return;
        if (row.is_customer === true) sets.customers.add(Number(row.id));
        if (Array.isArray(row.supplier_ids)) {
          row.supplier_ids.forEach(function (id) { sets.suppliers.add(Number(id)); });
        }
      });
    })
    .catch(function () { /* a failed read hides nothing */ })
    .then(function () {
      mergedTraders = sets;
      return sets;
    });
}

function filterMergedTraders(bare, payload) {
  if (!Array.isArray(payload)) return payload;
  return loadMergedTraders().then(function (sets) {
    var hidden = bare === '/api/customers' ? sets.customers : sets.suppliers;
    return payload.filter(function (row) { return !(row && hidden.has(Number(row.id))); });
  });
}

function invalidateMergedTraders() { mergedTraders = null; }

function can(permission) {
  return state.permissions.indexOf('*') >= 0 || state.permissions.indexOf(permission) >= 0;
}

function loadScript(src) {
  return new Promise(function (resolve, reject) {
    var el = document.createElement('script');
    el.src = src;
    el.onload = function () { resolve(); };
    el.onerror = function () { reject(new Error('加载脚本失败: ' + src)); };
    document.body.appendChild(el);
  });
}

// ---------------------------------------------------- notices, dialogs

function byId(id) { return document.getElementById(id); }

function showNotice(message, kind) {
  var el = byId('notice');
  if (!el) return;
  var text = message === null || message === undefined ? '' : String(message);
  el.textContent = text;
  el.className = 'notice' + (kind ? ' ' + kind : '');
  el.hidden = text === '';
}

function askDialog(options) {
  var opts = options || {};
  if (dialogOpen) return Promise.resolve({ ok: false, value: null });
  dialogOpen = true;
  return new Promise(function (resolve) {
    var previous = document.activeElement;
    var mask = document.createElement('div');
    mask.className = 'confirm-mask';
    var box = document.createElement('div');
    box.className = 'confirm-box';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    var text = document.createElement('div');
    text.className = 'confirm-text';
    text.textContent = opts.message === null || opts.message === undefined ? '' : String(opts.message);
    box.appendChild(text);
    var input = null;
    if (opts.withInput) {
      input = document.createElement('input');
      input.type = 'text';
      input.className = 'confirm-input';
      input.value = opts.defaultValue === null || opts.defaultValue === undefined ? '' : String(opts.defaultValue);
      box.appendChild(input);
    }
    var actions = document.createElement('div');
    actions.className = 'confirm-actions';
    var cancelText = opts.cancelText === undefined ? '取消' : opts.cancelText;
    if (cancelText !== null) {
      var cancel = document.createElement('button');
      cancel.type = 'button';
      cancel.className = 'btn';
      cancel.textContent = cancelText;
      cancel.addEventListener('click', function () { close(false); });
      actions.appendChild(cancel);
    }
    var ok = document.createElement('button');
    ok.type = 'button';
    ok.className = 'btn primary';
    ok.textContent = opts.okText || '确定';
    ok.addEventListener('click', function () { close(true); });
    actions.appendChild(ok);
    box.appendChild(actions);
    mask.appendChild(box);

    var closed = false;
    function close(confirmed) {
      if (closed) return;
      closed = true;
      document.removeEventListener('keydown', onKey, true);
      mask.remove();
      dialogOpen = false;
      if (previous && typeof previous.focus === 'function') {
        try { previous.focus(); } catch (e) { /* element gone */ }
      }
      resolve({ ok: confirmed, value: input ? input.value : null });
    }
    function onKey(event) {
      if (event.isComposing) return;   // Enter that ends an IME composition
      if (event.key === 'Enter') {
        event.preventDefault();
        event.stopPropagation();
        close(true);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        if (!opts.blocking) close(false);
      }
    }
    mask.addEventListener('click', function (event) {
      if (event.target === mask && !opts.blocking) close(false);
    });
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(mask);
    if (input) {
      input.focus();
      input.select();
    } else {
      ok.focus();
    }
  });
}

function askConfirm(message, options) {
  var o = options || {};
  return askDialog({ message: message, okText: o.okText, cancelText: o.cancelText }).then(function (r) { return r.ok; });
}

function askAlert(message) {
  return askDialog({ message: message, okText: '知道了', cancelText: null }).then(function () {});
}

function askPrompt(message, defaultValue) {
  return askDialog({ message: message, withInput: true, defaultValue: defaultValue })
    .then(function (r) { return r.ok ? r.value : null; });
}

function confirmLeavePage() {
  if (!hasUnsaved()) return Promise.resolve(true);
  return askConfirm('当前单据还有未保存的内容，离开后这些内容会丢失。', { okText: '离开', cancelText: '留在此页' });
}

// ------------------------------------------------- unsaved input, drafts

function setUnsavedGuard(guard) {
  if (!guard) {
    flushActiveDraft();
    stopDraftTimer();
  }
  unsavedGuard = typeof guard === 'function' ? guard : null;
}

function hasUnsaved() {
  if (!unsavedGuard) return false;
  try { return !!unsavedGuard(); } catch (e) { return false; }
}

function startDraftTimer(flush) {
  stopDraftTimer();
  activeDraftFlush = typeof flush === 'function' ? flush : null;
  if (activeDraftFlush) draftTimer = setInterval(flushActiveDraft, DRAFT_INTERVAL_MS);
}

function stopDraftTimer() {
  if (draftTimer) clearInterval(draftTimer);
  draftTimer = null;
  activeDraftFlush = null;
}

function flushActiveDraft() {
  if (!activeDraftFlush) return;
  try { activeDraftFlush(); } catch (e) { /* a draft must never block input */ }
}

function storage() {
  try { return global.localStorage || null; } catch (e) { return null; }
}

function readDraft(docType) {
  try {
    var s = storage();
    var raw = s ? s.getItem(DRAFT_KEY_PREFIX + docType) : null;
    if (!raw) return null;
    var draft = JSON.parse(raw);
    if (!draft || typeof draft !== 'object' || Array.isArray(draft)) return null;
    var form = draft.form;
    if (!form) return null;
    if (typeof form === 'object' && Object.keys(form).length === 0) return null;
    return draft;
  } catch (e) {
    return null;
  }
}

function writeDraft(docType, draft) {
  try { storage().setItem(DRAFT_KEY_PREFIX + docType, JSON.stringify(draft)); } catch (e) { /* full or private */ }
}

function clearDraft(docType) {
  try { storage().removeItem(DRAFT_KEY_PREFIX + docType); } catch (e) { /* ignored */ }
}

function readStored(key) {
  try { var s = storage(); return s ? s.getItem(key) : null; } catch (e) { return null; }
}

function writeStored(key, value) {
  try { storage().setItem(key, value); } catch (e) { /* navigation works without it */ }
}

// ------------------------------------------------------ desktop bridges

function shellHandler(name) {
  var w = global.webkit;
  var handlers = w && w.messageHandlers;
  return handlers && handlers[name] ? handlers[name] : null;
}

function pushDirtyState() {
  var last;
  setInterval(function () {
    var handler = shellHandler('mirvelState');
    if (!handler) return;
    var dirty = pendingWrites > 0 || hasUnsaved();
    if (dirty === last) return;
    last = dirty;
    try { handler.postMessage({ dirty: dirty }); } catch (e) { last = undefined; }
  }, DIRTY_PUSH_MS);
}

function keychainAvailable() { return !!shellHandler('mirvelKeychain'); }

function keychainCall(action, payload) {
  var handler = shellHandler('mirvelKeychain');
  if (!handler) return Promise.resolve({ ok: false, error: '当前环境不支持系统钥匙串' });
  var message = Object.assign({ action: action }, payload || {});
  return Promise.resolve()
    .then(function () { return handler.postMessage(message); })
    .then(function (reply) {
      if (!reply) return { ok: false, error: '系统钥匙串没有返回结果' };
      return reply;
    }, function (err) {
      return { ok: false, error: errorText(err) };
    });
}

function saveRememberToken(token) {
  if (!token || !keychainAvailable()) return Promise.resolve(false);
  return keychainCall('set', { token: token }).then(function (reply) { return !!(reply && reply.ok === true); });
}

function clearRememberToken() {
  if (!keychainAvailable()) return Promise.resolve();
  return keychainCall('delete').then(function () {});
}

function updateNetworkBanner() {
  if (!inBrowser) return;
  var main = byId('main');
  if (!main) return;
  var banner = byId('network-warning');
  if (!banner || banner.parentNode !== main) {
    if (banner) banner.remove();
    banner = document.createElement('div');
    banner.id = 'network-warning';
    banner.className = 'notice warn';
    banner.setAttribute('role', 'status');
    banner.textContent = '网络已断开，操作可能失败';
  }
  if (main.firstChild !== banner) main.insertBefore(banner, main.firstChild);
  banner.hidden = global.navigator.onLine !== false;
}

// ------------------------------------------------------------ downloads

function dispositionFileName(header) {
  var m = /filename="([^"]*)"/i.exec(header || '');
  if (!m) return '';
  return m[1].replace(/[\\/]/g, '_').trim();
}

function bytesToBase64(bytes) {
  var binary = '';
  for (var i = 0; i < bytes.length; i += 32768) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  }
  return global.btoa(binary);
}

function browserDownload(filename, blob) {
  var url = URL.createObjectURL(blob);
  var link = document.createElement('a');
  link.href = url;
  link.download = filename;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
}

function downloadExport(path, kind) {
  return fetch(apiBase + path, { credentials: 'include' })
    .catch(function () { throw new Error('网络连接失败，请检查网络后重试'); })
    .then(function (res) {
      if (!res.ok) {
        return res.text().then(function (text) {
          var message = '';
          try { var p = JSON.parse(text); if (p && p.message) message = String(p.message); } catch (e) { /* not JSON */ }
          throw new Error(message || '导出失败（HTTP ' + res.status + '）');
        });
      }
      var filename = dispositionFileName(res.headers.get('Content-Disposition')) ||
        (kind === 'csv' ? 'report.csv' : 'report.xlsx');
      if (kind === 'csv') {
        // Text decoding drops the byte-order mark; spreadsheets need it.
        return res.text().then(function (text) {
          var content = '\uFEFF' + text.replace(/^\uFEFF/, '');
          var handler = shellHandler('mirvelExport');
          if (handler) return handler.postMessage({ filename: filename, content: content });
          browserDownload(filename, new Blob([content], { type: 'text/csv;charset=utf-8' }));
        });
      }
      return res.arrayBuffer().then(function (buffer) {
        var bytes = new Uint8Array(buffer);
        var handler = shellHandler('mirvelExport');
        if (handler) return handler.postMessage({ filename: filename, contentBase64: bytesToBase64(bytes) });
        browserDownload(filename, new Blob([bytes],
          { type: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' }));
      });
    });
}

function downloadCsv(path) { return downloadExport(path, 'csv'); }
function downloadXlsx(path) { return downloadExport(path, 'xlsx'); }

function saveText(filename, text) {
  var content = '\uFEFF' + String(text);
  var handler = shellHandler('mirvelExport');
  if (handler) return Promise.resolve(handler.postMessage({ filename: filename, content: content }));
  browserDownload(filename, new Blob([content], { type: 'text/csv;charset=utf-8' }));
  return Promise.resolve();
}

exportForTests({
  escapeHtml: escapeHtml, emptyRow: emptyRow, itemOptionText: itemOptionText, todayText: todayText,
  bizCategoryText: bizCategoryText, bizTypeText: bizTypeText, newRequestId: newRequestId, csvField: csvField,
  money: money, qtyText: qtyText, parseQty: parseQty, qtyAmountCents: qtyAmountCents,
  qtyAmountText: qtyAmountText, qtyIsNegative: qtyIsNegative, taxForAmount: taxForAmount,
  isLoopbackHost: isLoopbackHost, resolveApiBase: resolveApiBase, isRepeatableWrite: isRepeatableWrite,
  dispositionFileName: dispositionFileName
});
