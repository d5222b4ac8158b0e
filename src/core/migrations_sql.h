// The scripts of the released migrations, one frozen text each (defined in
// migrations_sql.cpp). Private to the migrations module: everyone else goes
// through all_migrations().
#pragma once

namespace mirvel::migration_sql {

// Declares one constant character array per script, so that the code building the migration list
// can refer to each text by name while the texts themselves stay in one source file. The names are
// numbered from 1 to 53 without a gap, but nothing here orders or runs the scripts; that is left
// to the code that uses the names. The arrays have static storage, so a pointer to one stays valid
// for the whole run.
extern const char kV1InitialSchema[];
// The extern matters: a const array at namespace scope otherwise has internal linkage, and other
// source files could not link to it. The empty brackets leave the length out of the type, so
// sizeof does not compile on these names from this header alone.
extern const char kV2UserAndRole[];
extern const char kV3Supplier[];
extern const char kV4Unit[];
extern const char kV5AuditLog[];
extern const char kV6TransferStocktake[];
extern const char kV7CustomerFinance[];
extern const char kV8PrintTemplate[];
extern const char kV9SalesOrder[];
extern const char kV10Session[];
extern const char kV11DecimalQty[];
extern const char kV12FundAccount[];
extern const char kV13CostAdjust[];
extern const char kV14StockBalanceNonNegative[];
extern const char kV15StocktakeLedgerDirection[];
extern const char kV16DocumentBizCategory[];
extern const char kV17ItemCategoryBarcodeTax[];
extern const char kV18EmployeeSalesperson[];
extern const char kV19PartnerTaxNoCreditLimit[];
extern const char kV20ArApOpening[];
extern const char kV21ItemBarcodeMulti[];
extern const char kV22AppSetting[];
extern const char kV23AllowNegativeStock[];
extern const char kV24SessionTimeout[];
extern const char kV25ItemBarcodeBackfill[];
extern const char kV26DocLineTax[];
extern const char kV27PrintScalePaper[];
extern const char kV28PartnerTable1to1[];
extern const char kV29PartnerOrigin[];
extern const char kV30PartnerMergeLog[];
extern const char kV31DocRequestVersion[];
extern const char kV32UserLoginLock[];
extern const char kV33CostBasis[];
extern const char kV34AuditClientIpRequest[];
extern const char kV35DocLineStockLedgerBatchSeam[];
extern const char kV36DocHeaderPartnerIdBackfill[];
extern const char kV37DocHeaderListIndex[];
extern const char kV38DocHeaderRemark[];
extern const char kV39LocalRememberToken[];
extern const char kV40StockLedgerZeroAmount[];
extern const char kV41PartnerMergedIntoIndex[];
extern const char kV42DocumentListIndexes[];
extern const char kV43DocHeaderDateAmountIndex[];
extern const char kV44SettlementRequestId[];
extern const char kV45DocLineCostCheckMark[];
extern const char kV46LeanListIndexes[];
extern const char kV47DocumentSearch[];
extern const char kV48DocumentListTotals[];
extern const char kV49StockLedgerReportIndexes[];
extern const char kV50PartnerOpenBalance[];
extern const char kV51PostingWriteIndexes[];
extern const char kV52ReportIndexes[];
// A declaration without a matching definition still compiles and fails only at link time, once
// something uses it.
extern const char kV53TradeDayTotals[];

} // namespace mirvel::migration_sql
