/* 青柚进销存 page script.
 * Owns: the core every page uses (one request function, dialogs, notices,
 * number formats, drafts, downloads), start-up and the four sign-in roads,
 * the menu and fragment routing, and the list-and-form page of master data.
 * Business pages (documents, reports, settings, ...) plug into FIXED_PAGES.
 * Invariants:
 *   1. Every request to the API goes through api(); it alone sets headers,
 *      the CSRF token, the time-out and the session-expiry switch.
 *   2. User text reaches the page only through textContent or escapeHtml().
 *   3. The only globals read or set are window.MirvelPages and the desktop
 *      shell's callbacks.
 */
(function (global) {
  'use strict';

  var inBrowser = typeof document !== 'undefined' && typeof global.location !== 'undefined';

  var REQUEST_TIMEOUT_MS = 15000;
  var MOUNT_WAIT_MS = 1500;
  var DRAFT_INTERVAL_MS = 30000;
  var DIRTY_PUSH_MS = 500;
  var NAV_STORAGE_KEY = 'mirvel.nav.page';
  var DRAFT_KEY_PREFIX = 'mirvel.draft.v1.';
  var KEEP_IN_MAIN = ['notice', 'data-warning', 'network-warning'];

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
      if (page) goToPage(page);
    });
    byId('health').addEventListener('click', function (event) {
      if (event.target.closest('[data-action="logout"]')) signOut();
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

  function goToPage(page) {
    if (page.key === state.current) return Promise.resolve();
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
      if (swap() && seq === mountSeq) showNotice(errorText(err), 'error');
    });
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
    mountSeq += 1;               // a page still rendering must not swap in
    unsavedGuard = null;
    stopDraftTimer();
    byId('nav').innerHTML = '';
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
          renderChangePassword('管理员已重置口令，请设置新口令');
          return;
        }
        return bootstrap();
      });
    });
    form.elements.username.focus();
  }

  function renderChangePassword(message) {
    var card = beginSignInScreen('请修改口令');
    card.innerHTML = cardHead('修改口令', message || '首次登录或口令被重置，请先修改口令') +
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
    if (localRestartOnly()) {
      renderLocalRestart('登录已过期。');
      return;
    }
    renderLogin('登录已过期，请重新登录');
  }

  function localPasswordLogin(password) {
    var remember = !(state.localGate && state.localGate.remember_enabled === false) && keychainAvailable();
    return api('POST', '/api/login', { username: 'admin', password: password, remember: remember })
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
          renderChangePassword('管理员已重置口令，请设置新口令');
          return;
        }
        showDataWarning(health.data_dir_warning);
        return loadPageIndex().then(function (index) {
          return loadPageScripts(index).then(function () {
            var pages = index.map(generatedPage).concat(FIXED_PAGES);
            state.allPages = pages.filter(function (p) { return !p.permission || can(p.permission); });
            buildNav(state.allPages);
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
      var hasMin = f.min !== undefined && f.min !== null;
      var hasMax = f.max !== undefined && f.max !== null;
      var whole = typeof v === 'number' && Number.isSafeInteger(v);
      var below = whole && hasMin && v < f.min;
      var above = whole && hasMax && v > f.max;
      if (whole && !below && !above) continue;
      if (hasMin && hasMax) return f.label + '应在 ' + numberText(f.min / scale) + '–' + numberText(f.max / scale) + ' 之间';
      if (below) return f.label + '不能小于 ' + numberText(f.min / scale);
      if (above) return f.label + '不能大于 ' + numberText(f.max / scale);
      return f.label + '应为整数';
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
      default: return v === null || v === undefined ? '' : String(v);
    }
  }

  function crudPage(mount, def) {
    var perms = def.permissions || {};
    var fields = def.fields || [];
    var columns = def.columns || [];
    var filters = def.filters || [];
    var page = {
      rows: [],
      editingId: 0,
      editingRow: null,
      options: {},        // optionsApi -> records, read once per mount
      loadSeq: 0,
      importing: false
    };

    var actions = '';
    if (def.importable) {
      if (can(perms.read)) {
        actions += '<button type="button" class="btn" data-action="template">下载模板</button>' +
          '<button type="button" class="btn" data-action="export-xlsx">导出 Excel</button>' +
          '<button type="button" class="btn" data-action="export-csv">导出 CSV</button>';
      }
      if (can(perms.write)) actions += '<button type="button" class="btn" data-action="import">导入</button>';
    }
    actions += '<button type="button" class="btn primary" data-action="create">新增</button>';

    var html = '<div class="page-head"><div><h2>' + escapeHtml(def.title) + '</h2>' +
      '<div class="page-sub">' + escapeHtml(def.api) + '</div></div>' +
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
    html += '<div class="card"><table class="table" data-role="table"></table></div>';
    mount.innerHTML = html;

    var formCard = mount.querySelector('[data-role="form-card"]');
    var form = mount.querySelector('[data-role="form"]');
    var formExtra = mount.querySelector('[data-role="form-extra"]');
    var table = mount.querySelector('[data-role="table"]');
    var filterCard = mount.querySelector('[data-role="filters"]');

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
        if (f.optionsApi) {
          return readOptions(f.optionsApi).then(function (list) {
            var opts = '<option value="">' + escapeHtml(f.allLabel || '全部') + '</option>';
            if (f.zeroLabel) opts += '<option value="0">' + escapeHtml(f.zeroLabel) + '</option>';
            list.forEach(function (o) {
              if (o.status === false) return;
              opts += '<option value="' + escapeHtml(o.id) + '">' + escapeHtml(optionIndent(o) + optionLabel(o)) + '</option>';
            });
            select.innerHTML = opts;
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
      if (!page.rows.length) {
        table.innerHTML = emptyRow('暂无数据，点击「新增」开始', columns.length + 1);
        return;
      }
      var head = '<thead><tr>' + columns.map(function (c) { return '<th>' + escapeHtml(c.label) + '</th>'; }).join('') +
        '<th class="actions">操作</th></tr></thead>';
      var body = '<tbody>' + page.rows.map(function (row) {
        return '<tr data-id="' + escapeHtml(row.id) + '">' +
          columns.map(function (c) { return '<td>' + escapeHtml(cellText(c, row)) + '</td>'; }).join('') +
          '<td class="actions"><button type="button" class="link" data-action="edit">编辑</button>' +
          '<button type="button" class="link danger" data-action="delete">删除</button></td></tr>';
      }).join('') + '</tbody>';
      table.innerHTML = head + body;
    }

    // Newest request wins: a slow earlier answer never overwrites a later one.
    function loadList() {
      var seq = ++page.loadSeq;
      return api('GET', def.api + filterQuery(filterValues())).then(function (rows) {
        if (seq !== page.loadSeq) return;
        page.rows = Array.isArray(rows) ? rows : [];
        renderTable();
      });
    }

    function reload() {
      return loadList().catch(function (err) { showNotice(errorText(err), 'error'); });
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
      if (f.type === 'int') {
        var scale = Number(f.scale) || 1;
        var shown = value === null || value === undefined || value === '' ? '' : numberText(Number(value) / scale);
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
          var raw = el.value.trim();
          if (el.validity && el.validity.badInput) values[f.key] = NaN;
          else if (raw === '') values[f.key] = 0;
          else values[f.key] = Math.round(Number(raw) * (Number(f.scale) || 1));
        } else {
          values[f.key] = el.value.trim();
        }
      });
      return values;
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
        if (typeof def.bindFormExtra === 'function') def.bindFormExtra(formExtra, row || null);
        formCard.hidden = false;
        var firstInput = form.querySelector('input, select');
        if (firstInput) firstInput.focus();
      });
    }

    function closeForm() {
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

    function save(button) {
      var values = readForm();
      var problem = validateFormValues(fields, values);
      if (problem) { showNotice(problem, 'error'); return Promise.resolve(); }
      var payload = buildPayload(values);
      if (typeof def.beforeSave === 'function') {
        problem = def.beforeSave(payload) || '';
        if (problem) { showNotice(problem, 'error'); return Promise.resolve(); }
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
        showNotice(errorText(err), 'error');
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

    function runDownload(promise) {
      return promise.catch(function (err) { showNotice(errorText(err), 'error'); });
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

    function importFile(file, button) {
      return askConfirm(importConfirmText(file.name, def), { okText: '开始导入', cancelText: '取消' }).then(function (yes) {
        if (!yes) return;
        page.importing = true;
        button.disabled = true;
        button.textContent = '导入中…';
        var headers = {
          'Content-Type': 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
          'X-File-Name': encodeURIComponent(file.name)
        };
        if (state.csrf) headers['X-CSRF-Token'] = state.csrf;
        pendingWrites += 1;
        return fetch(apiBase + def.api + '/import', { method: 'POST', credentials: 'include', headers: headers, body: file })
          .then(function (res) {
            return res.text().then(function (text) {
              var payload = null;
              try { payload = text ? JSON.parse(text) : null; } catch (e) { payload = null; }
              if (res.ok) {
                var p = payload || {};
                showNotice('导入完成：新增 ' + (p.inserted || 0) + ' 条，更新 ' + (p.updated || 0) + ' 条；导入前已备份为 ' +
                  (p.backup || '') + '。', 'ok');
                return loadList().catch(function (err) { showNotice(errorText(err), 'error'); });
              }
              if (payload && Array.isArray(payload.errors) && payload.errors.length) {
                return askConfirm(importErrorDialogText(payload.message, payload.errors),
                  { okText: '下载清单', cancelText: '关闭' }).then(function (download) {
                  if (download) return saveText(def.key + '-import-errors.csv', importErrorsCsv(payload.errors));
                });
              }
              showNotice((payload && payload.message) || '导入失败（HTTP ' + res.status + '）', 'error');
            });
          }, function () {
            showNotice('网络连接失败，请检查网络后重试', 'error');
          })
          .finally(function () {
            pendingWrites -= 1;
            page.importing = false;
            button.disabled = false;
            button.textContent = '导入';
          });
      });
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
          reload();
          break;
        case 'template':
          runDownload(downloadXlsx(def.api + '/template'));
          break;
        case 'export-xlsx':
          runDownload(downloadXlsx(def.api + '/export?format=xlsx'));
          break;
        case 'export-csv':
          runDownload(downloadCsv(def.api + '/export?format=csv'));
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
      filterCard.addEventListener('change', function () { reload(); });
      filterCard.addEventListener('keydown', function (event) {
        if (event.key === 'Enter' && !event.isComposing) {
          event.preventDefault();
          reload();
        }
      });
    }

    return fillFilters().then(loadList);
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

  // ---------------------------------------------------------------- start

  function start() {
    bindNavOnce();
    global.addEventListener('hashchange', handleHashChange);
    global.addEventListener('popstate', handleHashChange);
    global.addEventListener('beforeunload', function (event) {
      flushActiveDraft();
      if (hasUnsaved()) {
        event.preventDefault();
        event.returnValue = '';
      }
    });
    global.addEventListener('online', updateNetworkBanner);
    global.addEventListener('offline', updateNetworkBanner);
    updateNetworkBanner();
    pushDirtyState();
    bootstrap();
  }

  // Loaded by the test runner as a module: hand over the pure helpers, start nothing.
  if (typeof module === 'object' && module && module.exports) {
    module.exports = {
      escapeHtml: escapeHtml, emptyRow: emptyRow, itemOptionText: itemOptionText, todayText: todayText,
      bizCategoryText: bizCategoryText, bizTypeText: bizTypeText, newRequestId: newRequestId, csvField: csvField,
      money: money, qtyText: qtyText, parseQty: parseQty, qtyAmountCents: qtyAmountCents,
      qtyAmountText: qtyAmountText, qtyIsNegative: qtyIsNegative, taxForAmount: taxForAmount,
      isLoopbackHost: isLoopbackHost, resolveApiBase: resolveApiBase, isRepeatableWrite: isRepeatableWrite,
      hashPageKey: hashPageKey, buildNavModel: buildNavModel, FIXED_PAGES: FIXED_PAGES,
      optionLabel: optionLabel, optionIndent: optionIndent, filterQuery: filterQuery,
      validateFormValues: validateFormValues, importConfirmText: importConfirmText,
      importErrorDialogText: importErrorDialogText, importErrorsCsv: importErrorsCsv,
      dispositionFileName: dispositionFileName, cellText: cellText
    };
    return;
  }

  // Exposed for the desktop shell's and the generated pages' use only.
  global.MirvelPages = global.MirvelPages || {};

  if (inBrowser) start();
})(typeof window !== 'undefined' ? window : globalThis);
