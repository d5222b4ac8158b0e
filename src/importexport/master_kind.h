// The three master-data families a spreadsheet imports and exports.
#pragma once

namespace mirvel {

enum class MasterKind { item = 0, supplier = 1, customer = 2 };

} // namespace mirvel
