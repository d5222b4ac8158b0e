// ------------------------------------------------- keys held for a look-up
// A scanner types a code and Enter, and the next code 150 ms later, sooner
// than an Enter's look-up may be answered. While such a look-up is under
// way the keys typed on the page are held; once it has been answered (and
// has moved the focus where the next key belongs) they are typed, in order,
// into the field then focused. No key is lost, none lands in the field the
// look-up was leaving. An Enter among them that starts another look-up
// holds the rest again.

var heldKeys = { busy: 0, queue: [] };

// Runs `start` (returning a promise) with the keyboard held until it settles.
function holdKeysWhile(start) {
  heldKeys.busy += 1;
  var running;
  try {
    running = Promise.resolve(start());
  } catch (err) {
    running = Promise.reject(err);
  }
  return running.finally(function () {
    heldKeys.busy -= 1;
    typeHeldKeys();
  });
}

// A key the hold takes: a character or Enter typed into a field of the page
// (not a dialog's, and not one put together by an input method).
function holdableKey(event) {
  if (event.isComposing || event.ctrlKey || event.metaKey || event.altKey) return false;
  if (event.key !== 'Enter' && String(event.key || '').length !== 1) return false;
  var t = event.target;
  if (!t || t.nodeType !== 1 || !/^(INPUT|TEXTAREA)$/.test(t.tagName)) return false;
  return !t.closest('.confirm-mask');
}

function typeHeldKeys() {
  while (!heldKeys.busy && heldKeys.queue.length) typeKey(heldKeys.queue.shift());
}

// Types one held key into the focused field as the keyboard would have.
function typeKey(key) {
  var target = document.activeElement;
  if (!target || target === document.body) return;
  if (key === 'Enter') {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }));
    return;
  }
  if (target.tagName !== 'INPUT' && target.tagName !== 'TEXTAREA') return;
  if (target.readOnly || target.disabled) return;
  insertTyped(target, key);
  target.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: key }));
}

// In place of the selection where the field has one (text fields); number
// fields have none and take the key at their end.
function insertTyped(field, text) {
  var start = null;
  try { start = field.selectionStart; } catch (e) { start = null; }
  if (start === null || start === undefined) {
    field.value += text;
    return;
  }
  field.setRangeText(text, start, field.selectionEnd, 'end');
}

function bindHeldKeys() {
  // Capture: taken before any field or page handler sees the key.
  document.addEventListener('keydown', function (event) {
    if (!heldKeys.busy || !event.isTrusted || !holdableKey(event)) return;
    event.preventDefault();
    event.stopPropagation();
    heldKeys.queue.push(event.key);
  }, true);
}

if (inBrowser) bindHeldKeys();
