// ------------------------------------------------------ spreadsheet imports
// One upload of a spreadsheet to an import route, with its progress: the
// share sent ("导入中… 上传 37%"), then the seconds the server has spent
// checking, backing up and writing ("导入中… 服务器处理 12 秒"). No time-out
// and no automatic retry: a large import may take long, and the server may
// still be writing when a page would give up and send it again. The
// master-data pages' import button runs through importMasterFile.

var IMPORT_TICK_MS = 1000;
var IMPORT_MAX_BYTES = 5242880;
var XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';

function importProgressText(phase, value) {
  if (phase === 'upload') return '导入中… 上传 ' + value + '%';
  return '导入中… 服务器处理 ' + value + ' 秒';
}

// Whole per cent of `loaded` out of `total`, never above 100.
function uploadPercent(loaded, total) {
  if (!(total > 0)) return 0;
  return Math.max(0, Math.min(100, Math.floor(loaded * 100 / total)));
}

// Sends `file` to `path`; onProgress(text) hears each step. Resolves to
// {status, ok, payload} once the server answered (payload: the parsed JSON
// or null); rejects only when no answer came, saying that the outcome is
// unknown.
function importFile(path, file, onProgress) {
  function report(text) {
    if (typeof onProgress !== 'function') return;
    try { onProgress(text); } catch (e) { /* a progress view must not break the upload */ }
  }
  return new Promise(function (resolve, reject) {
    var xhr = new XMLHttpRequest();
    var timer = null;
    function stopTimer() {
      if (timer) clearInterval(timer);
      timer = null;
    }
    function lost() {
      stopTimer();
      reject(requestError('连接中断，无法确认本次导入是否已完成。请先刷新列表核对，确认未导入后再重新导入。',
        { network: true }));
    }
    xhr.open('POST', apiBase + path, true);
    xhr.withCredentials = true;
    xhr.timeout = 0;
    xhr.setRequestHeader('X-API-Version', '1');
    if (state.csrf) xhr.setRequestHeader('X-CSRF-Token', state.csrf);
    xhr.setRequestHeader('Content-Type', XLSX_TYPE);
    xhr.setRequestHeader('X-File-Name', encodeURIComponent(file.name || ''));
    xhr.upload.addEventListener('progress', function (event) {
      if (event.lengthComputable) report(importProgressText('upload', uploadPercent(event.loaded, event.total)));
    });
    xhr.upload.addEventListener('load', function () {
      report(importProgressText('upload', 100));
      var started = Date.now();
      report(importProgressText('server', 0));
      timer = setInterval(function () {
        report(importProgressText('server', Math.floor((Date.now() - started) / 1000)));
      }, IMPORT_TICK_MS);
    });
    xhr.addEventListener('load', function () {
      stopTimer();
      var payload = null;
      try { payload = xhr.responseText ? JSON.parse(xhr.responseText) : null; } catch (e) { payload = null; }
      if (xhr.status === 401 && state.current) {
        flushActiveDraft();
        stopDraftTimer();
        renderSessionExpired();
      }
      resolve({ status: xhr.status, ok: xhr.status >= 200 && xhr.status <= 299, payload: payload });
    });
    xhr.addEventListener('error', lost);
    xhr.addEventListener('abort', lost);
    report(importProgressText('upload', 0));
    xhr.send(file);
  });
}

// The notice of a written import; a sheet without data rows takes no backup.
function importDoneText(payload) {
  var p = payload || {};
  var counts = '导入完成：新增 ' + (p.inserted || 0) + ' 条，更新 ' + (p.updated || 0) + ' 条';
  return counts + (p.backup ? '；导入前已备份为 ' + p.backup : '') + '。';
}

// A master-data page's import of `file`: the question, the upload with its
// progress on the button, then the counts, or the problem list with the
// offer to download it, or the refusal. `afterWrite` reloads the list.
function importMasterFile(def, file, button, afterWrite) {
  // The server refuses it unread; sending it would only cost the wait.
  if (file.size > IMPORT_MAX_BYTES) {
    showNotice('文件超过 5MB 上限，请分批导入', 'error');
    return Promise.resolve('refused');
  }
  return askConfirm(importConfirmText(file.name, def), { okText: '开始导入', cancelText: '取消' }).then(function (yes) {
    if (!yes) return 'cancelled';
    button.disabled = true;
    pendingWrites += 1;
    return importFile(def.api + '/import', file, function (text) { button.textContent = text; })
      .then(function (answer) {
        var payload = answer.payload;
        if (answer.ok) {
          showNotice(importDoneText(payload), 'ok');
          return Promise.resolve(afterWrite()).catch(function (err) { showNotice(errorText(err), 'error'); });
        }
        if (payload && Array.isArray(payload.errors) && payload.errors.length) {
          return askConfirm(importErrorDialogText(payload.message, payload.errors),
            { okText: '下载清单', cancelText: '关闭' }).then(function (download) {
            if (download) return reportExport(saveText(def.key + '-import-errors.csv', importErrorsCsv(payload.errors)), '');
            return null;
          });
        }
        showNotice((payload && payload.message) || '导入失败（HTTP ' + answer.status + '）', 'error');
        return null;
      }, function (err) {
        showNotice(errorText(err), 'error');
      })
      .finally(function () {
        pendingWrites -= 1;
        button.disabled = false;
        button.textContent = '导入';
      });
  });
}

exportForTests({ importProgressText: importProgressText, uploadPercent: uploadPercent, importDoneText: importDoneText });
