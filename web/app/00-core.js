/* 青柚进销存 page script: the core every page uses.
 * tools/embed_web.py joins the files of web/app/ in the byte order of their
 * names inside one closure and serves the result as "/app.js"; a function
 * declared in any file is visible in all of them, top-level statements run
 * in file order. This file: state, text and number formats (money and
 * quantities exact, in BigInt), the one request function, permissions, card
 * states, downloads. 05-: notices, dialogs, drafts and the desktop bridges;
 * 10-: sign-in and the menu; 20-: master data;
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

// Document kinds as the server's documents and prints name them; receivable
// and payable openings by what they are.
var DOC_TYPE_TEXT = {
  PUR_IN: '采购入库', SAL_OUT: '销售出库', SAL_RET: '销售退货', PUR_RET: '采购退货', STK_TRF: '库存调拨',
  STK_CNT: '库存盘点', OTH_IN: '其他入库', OTH_OUT: '其他出库', CST_ADJ: '成本调整', SAL_ORDER: '销售订单',
  PUR_ORDER: '采购订单', OPENING_AR: '期初应收', OPENING_AP: '期初应付'
};

function docTypeText(code) {
  var text = code === null || code === undefined ? '' : String(code);
  return Object.prototype.hasOwnProperty.call(DOC_TYPE_TEXT, text) ? DOC_TYPE_TEXT[text] : text;
}

var ENTRY_STATUS_TEXT = { OPEN: '未核销', PARTIAL: '部分核销', SETTLED: '已核销', VOIDED: '已作废' };

function entryStatusText(code) {
  var text = code === null || code === undefined ? '' : String(code);
  return Object.prototype.hasOwnProperty.call(ENTRY_STATUS_TEXT, text) ? ENTRY_STATUS_TEXT[text] : text;
}

// Business dates the server stores: a document's, an order's, a
// conversion's and a settlement's date.
var BIZ_DATE_MIN = '2000-01-01';
var BIZ_DATE_MAX = '2099-12-31';

// "" when `text` is a real calendar date within the range, else the
// refusal naming the field: "单据日期应在 2000-01-01 至 2099-12-31 之间".
function bizDateProblem(text, label, min, max) {
  var lo = min || BIZ_DATE_MIN;
  var hi = max || BIZ_DATE_MAX;
  var t = text === null || text === undefined ? '' : String(text);
  var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(t);
  var real = false;
  if (m) {
    var d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
    real = d.getUTCFullYear() === Number(m[1]) && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]);
  }
  if (real && t >= lo && t <= hi) return '';
  return label + '应在 ' + lo + ' 至 ' + hi + ' 之间';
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

// Decimal text read exactly into an integer of 10^-decimals units (BigInt),
// never through a JavaScript number: "10.005" at two decimals is 1001 with
// `round` (half away from zero on the digits beyond), refused without it.
// A sign is taken only with `allowNegative`; null for anything else.
function scaledDecimal(text, decimals, options) {
  var o = options || {};
  var t = text === null || text === undefined ? '' : String(text).trim();
  var m = /^(-?)(\d*)(?:\.(\d*))?$/.exec(t);
  if (!m || (m[2] + (m[3] || '')) === '') return null;
  if (m[2].length > 15) return null;
  var neg = m[1] === '-';
  if (neg && !o.allowNegative) return null;
  var frac = m[3] || '';
  var kept = (frac + '0'.repeat(decimals)).slice(0, decimals);
  var rest = frac.slice(decimals);
  if (/[1-9]/.test(rest) && !o.round) return null;
  var value = BigInt(m[2] || '0') * (10n ** BigInt(decimals)) + BigInt(kept || '0');
  if (rest !== '' && rest.charAt(0) >= '5') value += 1n;
  return neg ? -value : value;
}

var MAX_SAFE_BIG = BigInt(Number.MAX_SAFE_INTEGER);

function safeNumber(big) {
  if (big === null || big === undefined || big > MAX_SAFE_BIG || big < -MAX_SAFE_BIG) return null;
  return Number(big);
}

// Yuan as typed to integer cents (a JSON-safe number), or null.
function moneyTextToCents(text, allowNegative) {
  return safeNumber(scaledDecimal(text, 2, { round: true, allowNegative: !!allowNegative }));
}

// A tax rate in percent as typed to basis points, or null.
function percentTextToBp(text) {
  return safeNumber(scaledDecimal(text, 2, { round: true }));
}

// Basis points as the percent a user types: 1300 is "13", 950 is "9.5".
function bpPercentText(bp) {
  return money(bp).replace(/\.?0+$/, '');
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

// options.lossReported: the caller reports an unanswered write itself (a
// write that ends the service may lose its answer); no dialog is shown.
function apiRequest(method, path, body, options) {
  var callerOptions = options || {};
  var headers = { 'X-API-Version': '1' };
  if (state.csrf && method !== 'GET') headers['X-CSRF-Token'] = state.csrf;
  var init = { method: method, credentials: 'include', headers: headers };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  var reading = method === 'GET' || method === 'HEAD';

  function attempt() {
    return sendOnce(apiBase + path, init).then(onAnswer, onFailure);
  }

  function onFailure(err) {
    var timedOut = !!err.timedOut;
    var base = timedOut
      ? '请求超过 ' + REQUEST_TIMEOUT_MS / 1000 + ' 秒未响应，请检查网络后重试'
      : '网络连接失败，请检查网络后重试';
    if (reading) {
      throw requestError(base + '（可点「刷新」重试）', { network: true, timedOut: timedOut });
    }
    if (!isRepeatableWrite(body) && callerOptions.lossReported) {
      throw requestError(timedOut ? '请求超时' : '网络连接失败', { network: true, timedOut: timedOut });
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

function api(method, path, body, options) {
  var writing = method !== 'GET' && method !== 'HEAD';
  if (!writing) return apiRequest(method, path, body, options);
  pendingWrites += 1;
  return apiRequest(method, path, body, options).finally(function () { pendingWrites -= 1; });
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

// ------------------------------------------------------------ card states
// A card that loads shows one of three looks, never a blank or a stale
// table: "正在读取…" while its request runs, its empty text when nothing came
// back, or the failure's message with "重试", which runs the same load again.

var LOADING_TEXT = '正在读取…';

function stateInnerHtml(kind, text) {
  var html = '<span class="state-text">' + escapeHtml(text) + '</span>';
  if (kind === 'error') html += '<button type="button" class="btn small" data-state-retry>重试</button>';
  return html;
}

// kind: "loading", "empty" or "error"; a table gets one spanning cell.
function paintState(target, kind, text, colspan) {
  if (target.tagName === 'TABLE') {
    target.innerHTML = '<tbody><tr><td class="state ' + kind + '" colspan="' + Math.max(1, Number(colspan) || 1) + '">' +
      stateInnerHtml(kind, text) + '</td></tr></tbody>';
  } else {
    target.innerHTML = '<div class="state ' + kind + '">' + stateInnerHtml(kind, text) + '</div>';
  }
  target.setAttribute('aria-busy', kind === 'loading' ? 'true' : 'false');
}

// Runs a card's load with its three looks. options: load() (a promise of the
// data), show(data) (draws it), isEmpty(data) (default: not a non-empty
// list), received(data) (sees every answer that is shown, before the
// rest), emptyText and colspan (values or functions), retry. The newest reload
// wins; an older answer is dropped. reload() rejects with the failure after
// painting it, so the caller may also report it.
function cardLoader(target, options) {
  var seq = 0;
  function value(v) { return typeof v === 'function' ? v() : v; }
  var loader = {
    loading: false,
    reload: function () {
      var mine = ++seq;
      paintState(target, 'loading', LOADING_TEXT, value(options.colspan));
      loader.loading = true;
      return Promise.resolve().then(options.load).finally(function () {
        if (mine === seq) loader.loading = false;
      }).then(function (data) {
        if (mine !== seq) return undefined;
        target.setAttribute('aria-busy', 'false');
        if (typeof options.received === 'function') options.received(data);
        var empty = options.isEmpty ? options.isEmpty(data) : !(Array.isArray(data) && data.length);
        if (empty) paintState(target, 'empty', value(options.emptyText) || '暂无数据', value(options.colspan));
        else options.show(data);
        return data;
      }, function (err) {
        if (mine === seq) paintState(target, 'error', errorText(err), value(options.colspan));
        throw err;
      });
    }
  };
  // "重试" runs the page's own reload when it gives one (it may report the
  // outcome in the notice line too), else this card's.
  target.addEventListener('click', function (event) {
    if (!event.target.closest('[data-state-retry]')) return;
    Promise.resolve(typeof options.retry === 'function' ? options.retry() : loader.reload()).catch(function () {});
  });
  return loader;
}

// A table cell whose text may be long, whole on hover too. Text with a
// Chinese (or other non-ASCII) character is a name and wraps in its column;
// codes, dates, numbers and file names stay on one line, never cut.
function clipCell(text, className) {
  var t = text === null || text === undefined ? '' : String(text);
  var cls = 'clip' + (/[^\x00-\x7f]/.test(t) ? ' name' : '') + (className ? ' ' + className : '');
  return '<td class="' + cls + '" title="' + escapeHtml(t) + '">' + escapeHtml(t) + '</td>';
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

// What the desktop shell's save panel answered: ok means the file is
// written; "CANCELED" is the user's cancel (silent); anything else failed.
// A shell that answers nothing leaves the outcome unknown: nothing is claimed.
function exportReplyOutcome(reply) {
  if (!reply || typeof reply !== 'object') return { outcome: 'unknown', message: '' };
  if (reply.ok === true) return { outcome: 'saved', message: '' };
  if (reply.code === 'CANCELED' || reply.code === 'CANCELLED') return { outcome: 'cancelled', message: '' };
  return { outcome: 'failed', message: reply.message ? String(reply.message) : '导出失败' };
}

// Posts one save to the shell; resolves to "saved", "cancelled" or
// "unknown", rejects with the shell's message.
function shellSave(handler, message) {
  return Promise.resolve()
    .then(function () { return handler.postMessage(message); })
    .then(exportReplyOutcome, function (err) {
      return { outcome: 'failed', message: errorText(err) || '导出失败' };
    })
    .then(function (r) {
      if (r.outcome === 'failed') throw new Error(r.message);
      return r.outcome;
    });
}

// Fetches a server export and saves it. Resolves to "saved" only once the
// whole file arrived and was handed to the browser, or the shell wrote it;
// "cancelled" or "unknown" otherwise; rejects with a readable message.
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
      var body = kind === 'csv' ? res.text() : res.arrayBuffer();
      return body.catch(function () { throw new Error('下载中断，文件未保存，请重试'); }).then(function (data) {
        var handler = shellHandler('mirvelExport');
        if (kind === 'csv') {
          // Text decoding drops the byte-order mark; spreadsheets need it.
          var content = '\uFEFF' + data.replace(/^\uFEFF/, '');
          if (handler) return shellSave(handler, { filename: filename, content: content });
          browserDownload(filename, new Blob([content], { type: 'text/csv;charset=utf-8' }));
          return 'saved';
        }
        var bytes = new Uint8Array(data);
        if (handler) return shellSave(handler, { filename: filename, contentBase64: bytesToBase64(bytes) });
        browserDownload(filename, new Blob([bytes],
          { type: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' }));
        return 'saved';
      });
    });
}

function downloadCsv(path) { return downloadExport(path, 'csv'); }
function downloadXlsx(path) { return downloadExport(path, 'xlsx'); }

function saveText(filename, text) {
  var content = '\uFEFF' + String(text);
  var handler = shellHandler('mirvelExport');
  if (handler) return shellSave(handler, { filename: filename, content: content });
  browserDownload(filename, new Blob([content], { type: 'text/csv;charset=utf-8' }));
  return Promise.resolve('saved');
}

// Shows an export's real outcome: the success text only for a saved file,
// nothing for a cancel, the message for a failure.
function reportExport(promise, savedText) {
  return promise.then(function (outcome) {
    if (outcome === 'saved' && savedText) showNotice(savedText, 'ok');
    return outcome;
  }, function (err) {
    showNotice(errorText(err), 'error');
    return 'failed';
  });
}

exportForTests({
  escapeHtml: escapeHtml, emptyRow: emptyRow, itemOptionText: itemOptionText, todayText: todayText,
  bizCategoryText: bizCategoryText, bizTypeText: bizTypeText, newRequestId: newRequestId, csvField: csvField,
  docTypeText: docTypeText, entryStatusText: entryStatusText, bizDateProblem: bizDateProblem,
  money: money, qtyText: qtyText, parseQty: parseQty, qtyAmountCents: qtyAmountCents,
  qtyAmountText: qtyAmountText, qtyIsNegative: qtyIsNegative, taxForAmount: taxForAmount,
  isLoopbackHost: isLoopbackHost, resolveApiBase: resolveApiBase, isRepeatableWrite: isRepeatableWrite,
  dispositionFileName: dispositionFileName, scaledDecimal: scaledDecimal, moneyTextToCents: moneyTextToCents,
  percentTextToBp: percentTextToBp, bpPercentText: bpPercentText, exportReplyOutcome: exportReplyOutcome,
  shellSave: shellSave
});
