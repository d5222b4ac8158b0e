// The system pages' pure parts: audit summaries, byte sizes, the print
// layout hint and presets, the update card's texts, the diagnostics text,
// the restore result and the user row sent by a reset or a toggle.
'use strict';

const { table, test, equal } = require('../lib/harness');
const built = require('../lib/built');

const app = require(built.appJs);

table('auditDetailText: one row per rule', [
  [{ action: 'approve', entity: 'document', detail: '{"doc_type":"SAL_OUT","qty":"2","amount_cents":123456}' },
    '销售出库 · 数量 2 · 金额 1,234.56 元'],
  [{ action: 'save_draft', entity: 'document', detail: '{"doc_type":"PUR_IN","amount_cents":"900719925474099199"}' },
    '采购入库 · 金额 9,007,199,254,740,991.99 元'],
  [{ action: 'update_draft', entity: 'document', detail: '{"doc_type":"OTH_OUT","qty":" ","amount_cents":-5}' },
    '其他出库 · 金额 -0.05 元'],
  [{ action: 'reverse', entity: 'settlement', detail: '' }, '红字回冲'],
  [{ action: 'reverse', entity: 'settlement', detail: '{"reverses":"SK20260302-0001"}' }, '原单 SK20260302-0001（红字冲回）'],
  [{ action: 'reverse', entity: 'settlement', detail: '{}' }, '原单 —（红字冲回）'],
  [{ action: 'delete', entity: 'item', detail: '  ' }, '—'],
  [{ action: 'create', entity: 'settlement', detail: '{"direction":-1,"amount_cents":100,"account_id":0}' },
    '付款 · 金额 1.00 元 · 账户 未指定'],
  [{ action: 'create', entity: 'settlement', detail: '{"direction":1,"amount_cents":250000,"account_id":3}' },
    '收款 · 金额 2,500.00 元 · 账户 工商银行'],
  [{ action: 'create', entity: 'settlement', detail: '{"direction":1,"account_id":9}' }, '收款 · 账户 #9'],
  [{ action: 'convert_order', entity: 'document', detail: '{"out_doc_no":"XSCK20260302-0002","qty":"1.5"}' },
    '转出库 XSCK20260302-0002 · 数量 1.5'],
  [{ action: 'role_change', entity: 'user', detail: '{"from":"viewer","to":"admin"}' }, '角色从 只读 改为 管理员'],
  [{ action: 'update', entity: 'user', detail: '{"role":"operator","active":false}' }, '角色 操作员 · 停用'],
  [{ action: 'create', entity: 'user', detail: '{"username":"x"}' }, '{"username":"x"}'],
  [{ action: 'update', entity: 'setting', entity_no: 'company_phone', detail: '{"from":"","to":"0571-8888"}' },
    '联系电话从 未设置 改为 0571-8888'],
  [{ action: 'update', entity: 'setting', entity_no: '', detail: '{"from":"a","to":""}' }, '参数从 a 改为 未设置'],
  [{ action: 'login', entity: 'auth', detail: '登录成功 192.168.1.20' }, '登录成功 192.168.1.20'],
  [{ action: 'approve', entity: 'document', detail: '["SAL_OUT",2]' }, '["SAL_OUT",2]'],
  [{ action: 'approve', entity: 'document', detail: 'null' }, 'null'],
  [{ action: 'approve', entity: 'document', detail: '{"doc_type":' }, '{"doc_type":']
], ([row, expected]) => {
  equal(app.auditDetailText(row, { 3: '工商银行' }), expected, row.detail);
});

// Exports as the audit page tells them: what was written, and its filters
// as "字段 = 值" with the pages' own labels; paging is no filter.
table('audit export rows in words', [
  [['/api/reports/sales-summary', 'dimension=customer&format=csv&from=2026-03-01&to=2026-03-31&warehouse_id=0'],
    ['销售汇总', '汇总方式 = 按客户；格式 = CSV；开始日期 = 2026-03-01；结束日期 = 2026-03-31；仓库 = 全部']],
  [['/api/reports/stock-ledger', 'biz_category=GIFT&flow=in&format=xlsx&item_id=77&limit=100000&warehouse_id=2'],
    ['库存流水明细', '业务类型 = 赠品；方向 = 入库；格式 = Excel；商品 = #77；仓库 = 南区仓']],
  [['/api/reports/statement', 'direction=AP&format=csv&partner_key=S:5'],
    ['对账单', '方向 = 应付；格式 = CSV；往来单位 = 绿源果业']],
  [['/api/reports/statement', 'format=csv&partner_key=T:路边摊老王'], ['对账单', '格式 = CSV；往来单位 = 路边摊老王']],
  [['/api/items/export', 'format=xlsx'], ['商品', '格式 = Excel']],
  [['/api/documents/812571033600067/export', 'format=csv'], ['单据 #812571033600067', '格式 = CSV']],
  [['/api/audit-logs/export', 'actor=admin&entity=item&format=csv'], ['审计日志', '操作人 = admin；对象类型 = 商品；格式 = CSV']],
  [['/api/stock/balances', 'format=csv&hide_zero=1'], ['库存余额', '格式 = CSV；隐藏零库存 = 是']],
  [['/api/unknown', ''], ['数据', '—']]
], ([[path, detail], [target, filters]]) => {
  const lookups = { warehouse_id: { 2: '南区仓' }, partner_key: { 'S:5': '绿源果业' } };
  equal(app.auditExportTarget(path), target, path);
  equal(app.auditDetailText({ action: 'export', entity: 'report', entity_no: path, detail }, {}, lookups), filters, detail);
});

table('formatBytes', [
  [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'],
  [5 * 1024 * 1024 + 104858, '5.1 MB'], [1024 * 1024 * 1024, '1.00 GB'], [3.25 * 1024 * 1024 * 1024, '3.25 GB']
], ([bytes, expected]) => equal(app.formatBytes(bytes), expected, String(bytes)));

const COLS_250 = [{ visible: true, width_mm: 100 }, { visible: true, width_mm: 150 }, { visible: false, width_mm: 400 }];
const A4 = { page_size: 'A4', orientation: 'PORTRAIT', paper_kind: 'SHEET', scale_mode: 'FIT_WIDTH', margin: '12',
  font: '10', width: '0', height: '0', show_page_no: false, columns: COLS_250 };

table('the layout hint follows the page-fit plan', [
  [{}, '可打印宽 186mm，当前可见列合计 250mm。 将按 74% 缩放，字号约 7.4pt。'],
  [{ font: '8' }, '可打印宽 186mm，当前可见列合计 250mm。 将按 74% 缩放，字号约 5.9pt，低于 7pt，建议改横向或精简列。'],
  [{ columns: [{ visible: true, width_mm: 0 }, { visible: true, width_mm: '' }, { visible: true, width_mm: 150 }] },
    '可打印宽 186mm，当前可见列合计 186mm。 宽度足够，按 100% 输出。'],
  [{ orientation: 'LANDSCAPE' }, '可打印宽 273mm，当前可见列合计 250mm。 宽度足够，按 100% 输出。'],
  [{ page_size: '241x140', paper_kind: 'CONTINUOUS' },
    '可打印宽 217mm，当前可见列合计 250mm。 连续纸固定原始尺寸与套打位置，不参与缩放。 超出 33mm，请调整纸宽或精简列。'],
  [{ page_size: '241x93', paper_kind: 'CONTINUOUS', columns: [{ visible: true, width_mm: 200 }] },
    '可打印宽 217mm，当前可见列合计 200mm。 连续纸固定原始尺寸与套打位置，不参与缩放。'],
  [{ scale_mode: 'ORIGINAL' }, '可打印宽 186mm，当前可见列合计 250mm。 原始尺寸，超出 64mm，打印/导出前会提示改横向或精简列。'],
  [{ scale_mode: 'ORIGINAL', page_size: 'A5', margin: '', columns: [{ visible: true, width_mm: 100 }] },
    '可打印宽 148mm，当前可见列合计 100mm。 原始尺寸，不会缩放。'],
  [{ page_size: 'CUSTOM', width: '', margin: '0', font: '', columns: [{ visible: true, width_mm: 500 }], show_page_no: true },
    '可打印宽 210mm，当前可见列合计 500mm。 将按 42% 缩放，字号约 4.2pt，低于 7pt，建议改横向或精简列。' +
    ' 页码随打印引擎而定；网络版可在浏览器打印对话框勾选页眉和页脚。'],
  [{ margin: '50', columns: [{ visible: true, width_mm: 500 }, { visible: true, width_mm: 500 }] },
    '可打印宽 110mm，当前可见列合计 1000mm。 将按 11% 缩放，字号约 1.1pt，低于 7pt，建议改横向或精简列。'],
  [{ page_size: 'A5', margin: '50', columns: [{ visible: true, width_mm: 500 }] },
    '可打印宽 48mm，当前可见列合计 500mm。 将按 10% 缩放，字号约 1.0pt，低于 7pt，建议改横向或精简列。']
], ([over, expected]) => equal(app.printLayoutHint(Object.assign({}, A4, over)), expected, JSON.stringify(over)));

table('presets are recognised from the stored size', [
  [{ page_size: 'CUSTOM', paper_width_mm: 241, paper_height_mm: 140 }, '241x140'],
  [{ page_size: 'CUSTOM', paper_width_mm: 241, paper_height_mm: 93 }, '241x93'],
  [{ page_size: 'CUSTOM', paper_width_mm: 140, paper_height_mm: 241 }, 'CUSTOM'],
  [{ page_size: 'A5', paper_width_mm: 241, paper_height_mm: 140 }, 'A5'],
  [{ page_size: 'A4' }, 'A4']
], ([t, expected]) => equal(app.presetOfTemplate(t), expected));

const NEWER = { configured: true, update_available: true, latest: { version: '1.0.3', build: 202611190002 }, code: 'UPDATE_AVAILABLE' };

table('update card texts', [
  ['state', { configured: false }, '未配置更新源（[update] manifest_url / manifest_file 为空）'],
  ['state', { configured: true, error: { code: 'X', message: '清单验签失败' } }, '检查失败：清单验签失败'],
  ['state', NEWER, '发现新版本 1.0.3（构建 202611190002）'],
  ['state', { configured: true, up_to_date: true, code: 'NO_UPDATE' }, '已是最新版本'],
  ['state', { configured: true, up_to_date: false, code: 'NOT_IN_ROLLOUT' }, '当前无需更新（NOT_IN_ROLLOUT）'],
  ['download', { state: 'running' }, '正在下载并校验安装包…'],
  ['download', { state: 'done', file: 'mirvel-1.0.3.bin', bytes: 1536 }, '已下载并校验：mirvel-1.0.3.bin（1.5 KB）'],
  ['download', { state: 'canceled' }, '已取消本次下载，可重新下载'],
  ['download', { state: 'failed', message: '', code: 'UPDATE_SIZE_MISMATCH' }, '下载或校验失败：UPDATE_SIZE_MISMATCH'],
  ['download', { state: 'idle' }, ''],
  ['source', { manifest_source: 'cache', manifest_stale: true }, '本地缓存（网络不可用，已回退）'],
  ['source', { manifest_source: 'network' }, '厂商更新源（本次已刷新）'],
  ['source', {}, '—'],
  ['policy', { auto_check: false, prefetch: true }, '自动检查已关闭；发现新版本自动下载（config.toml）'],
  ['policy', { auto_check: true, prefetch: false }, '自动检查已开启；不自动下载（config.toml）'],
  ['mandatory', Object.assign({ mandatory: true, mandatory_reason: 'SECURITY' }, NEWER),
    '必须升级：安全漏洞修复，当前版本需升级到 1.0.3 后才能继续使用，此更新不能跳过。'],
  ['mandatory', { mandatory: true, update_available: true, mandatory_reason: 'OTHER' },
    '必须升级：当前版本需升级到 新版本 后才能继续使用，此更新不能跳过。'],
  ['mandatory', { mandatory: true, update_available: false }, ''],
  ['buttons', Object.assign({ download: { state: 'running' } }, NEWER), { download: false, cancel: true, install: false }],
  ['buttons', Object.assign({ download: { state: 'done' } }, NEWER), { download: true, cancel: false, install: true }],
  ['buttons', { configured: false, download: { state: 'done' } }, { download: false, cancel: false, install: false }]
], ([kind, input, expected]) => {
  const f = { state: app.updateStateText, download: app.updateDownloadText, source: app.manifestSourceText,
    policy: app.updatePolicyText, mandatory: app.mandatoryUpdateText, buttons: app.updateButtonStates }[kind];
  equal(f(kind === 'download' ? input : input), expected, kind);
});

test('mandatory reasons: four labels, nothing for another code', () => {
  equal(['SECURITY', 'PROTOCOL', 'REGULATORY', 'MIN_SUPPORTED', 'OTHER', undefined].map(app.mandatoryReasonText),
    ['安全漏洞修复', '协议不兼容', '法规或税控要求', '低于服务端最低支持版本', '', '']);
});

table('diagnostics text: the rows in order, "—" for what is missing', [
  [{
    app: '青柚进销存', version: '1.0.2', mode: 'server', schema_version: 43, migrations: 43,
    build: { profile: 'Release', compiler: 'GCC 12.2', date: 'Dec 17 2026', time: '10:00:00' },
    data_dir: '/srv/mirvel/数据', database_path: '/srv/mirvel/数据/app.db', database_bytes: 1572864,
    backup_dir: '/srv/mirvel/数据/backups', listen: '0.0.0.0:8080', user: 'admin', role: 'admin'
  }, '应用：青柚进销存 1.0.2\n运行形态：网络版\nschema：v43，迁移 43 条\n构建：Release · GCC 12.2\n' +
    '构建时间：Dec 17 2026 10:00:00\n数据目录：/srv/mirvel/数据\n数据库文件：/srv/mirvel/数据/app.db（1.5 MB）\n' +
    '备份目录：/srv/mirvel/数据/backups\n监听：0.0.0.0:8080\n当前用户：admin（admin）'],
  [{ mode: 'local', build: { compiler: 'clang' } },
    '应用：—\n运行形态：单机版\nschema：—\n构建：clang\n构建时间：—\n数据目录：—\n数据库文件：—\n备份目录：—\n监听：—\n当前用户：—']
], ([d, expected]) => equal(app.diagnosticsText(d), expected));

table('restore result card lines', [
  [null, [{ text: '暂无恢复记录。', error: false }]],
  [{ ok: true, file: 'app-20260302-100000-manual.db', schema_version: 43, safety_backup: 'pre-restore-1.db', at: '2026-03-02 10:01:00' },
    [{ text: '上次恢复成功：app-20260302-100000-manual.db（schema v43），恢复前安全备份 pre-restore-1.db', error: false },
      { text: '2026-03-02 10:01:00', error: false }]],
  [{ ok: false, error_code: 'RESTORE_FAILED', error_message: '' }, [{ text: '上次恢复失败：RESTORE_FAILED', error: true }]],
  [{ ok: false }, [{ text: '上次恢复失败：未知原因', error: true }]]
], ([r, expected]) => equal(app.restoreResultLines(r), expected));

test('a reset or a toggle sends the fresh row with only its own change', () => {
  const fresh = { id: 5, username: 'li', display_name: '李四（新）', role: 'operator', active: true, created_at: 'x' };
  equal(app.userUpdateBody(fresh, { password: 'New-Pass-123' }),
    { username: 'li', display_name: '李四（新）', role: 'operator', active: true, password: 'New-Pass-123' });
  equal(app.userUpdateBody(Object.assign({}, fresh, { display_name: null }), { active: false }),
    { username: 'li', display_name: '', role: 'operator', active: false });
});
