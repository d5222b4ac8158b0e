// The page's conversation with the user and the desktop shell: the notice
// line, the in-page dialogs (they never stack), the unsaved-input guard and
// local drafts of entry pages, the keychain bridge, the dirty-state push and
// the offline banner. The shared state they use lives in 00-core.js.

// ---------------------------------------------------- notices, dialogs

function byId(id) { return document.getElementById(id); }

// A form whose record another user changed since it was read: the form
// keeps what was typed, says so and offers to read the record again.
var VERSION_CONFLICT_TEXT = '该记录已被他人修改，请刷新后再改';

function isVersionConflict(err) {
  return !!err && err.code === 'VERSION_CONFLICT';
}

// Shows the conflict bar at the top of `card`; its button runs reload()
// (a promise), which puts the stored record into the form.
function showVersionConflict(card, reload) {
  showNotice(VERSION_CONFLICT_TEXT, 'error');
  var bar = card.querySelector('[data-role="conflict"]');
  if (!bar) {
    bar = document.createElement('div');
    bar.className = 'conflict-bar';
    bar.setAttribute('data-role', 'conflict');
    bar.setAttribute('role', 'alert');
    card.insertBefore(bar, card.firstChild);
  }
  bar.innerHTML = '<span>' + escapeHtml(VERSION_CONFLICT_TEXT) + '</span>' +
    '<button type="button" class="btn small" data-conflict-reload>重新读取该记录</button>';
  bar.querySelector('[data-conflict-reload]').addEventListener('click', function (event) {
    var button = event.currentTarget;
    button.disabled = true;
    Promise.resolve().then(reload).then(function () {
      clearVersionConflict(card);
      showNotice('已重新读取该记录，修改前请核对', 'ok');
    }, function (err) {
      button.disabled = false;
      showNotice(errorText(err), 'error');
    });
  });
}

function clearVersionConflict(card) {
  var bar = card && card.querySelector('[data-role="conflict"]');
  if (bar) bar.remove();
}

// A field's own refusal, shown beside it until the field changes.
function markFieldProblem(input, text) {
  var holder = input.closest('.field') || input.parentNode;
  var note = holder.querySelector('.field-error');
  if (!text) {
    if (note) note.remove();
    input.removeAttribute('aria-invalid');
    return;
  }
  if (!note) {
    note = document.createElement('span');
    note.className = 'field-error';
    note.setAttribute('role', 'alert');
    holder.appendChild(note);
    var clear = function () {
      markFieldProblem(input, '');
      input.removeEventListener('input', clear);
      input.removeEventListener('change', clear);
    };
    input.addEventListener('input', clear);
    input.addEventListener('change', clear);
  }
  note.textContent = text;
  input.setAttribute('aria-invalid', 'true');
}

// Checks a business date field before anything is sent; a refusal shows
// beside the field, which takes the focus.
function bizDateAccepted(input, label) {
  if (!input) return true;
  var problem = bizDateProblem(input.value, label);
  markFieldProblem(input, problem);
  if (problem) input.focus();
  return problem === '';
}

// Set while the sign-in card says that the session expired: the requests
// that found it out fail too, and their messages would only repeat it.
var sessionExpiredShown = false;

function showNotice(message, kind) {
  var el = byId('notice');
  if (!el) return;
  if (sessionExpiredShown && kind === 'error') return;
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
    // A third answer, between cancelling and going ahead.
    if (opts.otherText) {
      var other = document.createElement('button');
      other.type = 'button';
      other.className = 'btn';
      other.textContent = opts.otherText;
      other.addEventListener('click', function () { close(false, true); });
      actions.appendChild(other);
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
    function close(confirmed, otherChosen) {
      if (closed) return;
      closed = true;
      document.removeEventListener('keydown', onKey, true);
      mask.remove();
      dialogOpen = false;
      if (previous && typeof previous.focus === 'function') {
        try { previous.focus(); } catch (e) { /* element gone */ }
      }
      resolve({ ok: confirmed, other: !!otherChosen, value: input ? input.value : null });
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

// Three answers: "ok", "other" or "cancel" (also Escape and a click beside).
function askChoice(message, options) {
  var o = options || {};
  return askDialog({ message: message, okText: o.okText, otherText: o.otherText, cancelText: o.cancelText })
    .then(function (r) { return r.ok ? 'ok' : r.other ? 'other' : 'cancel'; });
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
