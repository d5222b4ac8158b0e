// The import progress texts.
'use strict';

const { table, equal } = require('../lib/harness');
const built = require('../lib/built');

const app = require(built.appJs);

table('upload share in whole per cent', [
  [0, 100, 0], [37, 100, 37], [999, 1000, 99], [1000, 1000, 100], [5, 0, 0], [120, 100, 100]
], ([loaded, total, expected]) => equal(app.uploadPercent(loaded, total), expected));

table('progress texts', [
  ['upload', 37, '导入中… 上传 37%'], ['server', 12, '导入中… 服务器处理 12 秒']
], ([phase, value, expected]) => equal(app.importProgressText(phase, value), expected));

table('import outcome notice', [
  [{ inserted: 3, updated: 2, backup: 'app-1.db' }, '导入完成：新增 3 条，更新 2 条；导入前已备份为 app-1.db。'],
  [{ inserted: 0, updated: 0, backup: '' }, '导入完成：新增 0 条，更新 0 条。'],
  [null, '导入完成：新增 0 条，更新 0 条。']
], ([payload, expected]) => equal(app.importDoneText(payload), expected));
