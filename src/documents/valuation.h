// How stock moves and document lines are valued: moving-average cost, the
// unit-price amount of a line and its tax split. Pure functions; posting and
// the cost check both call them, so the two agree by construction.
// Every product is formed in 128 bits; a result that does not fit 64 bits is
// refused with "INVALID_INPUT" rather than wrapped.
#pragma once
#include <cstdint>

namespace mirvel {

// How an incoming unit-price line is valued: quantity x price (inclusive) or
// the line's amount without tax (net). Setting "cost_basis".
enum class CostBasis : int32_t { inclusive = 0, net = 1 };

// Which way a move valued at the balance's average goes.
enum class Flow : int32_t {
    out = 0,  // takes value out of the balance: capped at what the balance holds
    in = 1,   // adds value at the average (sales return, count gain): not capped
};

// Value in cents of `qty` (scaled by 10,000) at the average of a balance of
// `bal_qty` worth `bal_amount`: (qty x bal_amount + floor(bal_qty / 2)) / bal_qty,
// which rounds half up for non-negative operands.
//   - on-hand quantity below one ten-thousandth (zero or negative): 0, there is
//     no average to take;
//   - balance amount below one cent (zero): 0;
//   - a negative qty values at 0;
//   - Flow::out caps the value at bal_amount (an issue never takes more than
//     the balance holds); Flow::in does not.
int64_t moving_average_cost(int64_t qty, int64_t bal_qty, int64_t bal_amount, Flow flow = Flow::out);

// qty x price_cents / 10,000 rounded half away from zero.
int64_t price_amount_cents(int64_t qty, int64_t price_cents);

// value x rate_bp / 10,000 rounded half away from zero (tax on a net amount).
int64_t tax_on_net_cents(int64_t net_cents, int64_t rate_bp);

// Tax contained in a tax-inclusive amount: amount x rate / (10,000 + rate),
// rounded half away from zero.
int64_t tax_in_gross_cents(int64_t gross_cents, int64_t rate_bp);

// What a document line amounts to once its rate is known.
struct LineAmounts {
    int64_t amount_cents = 0;  // qty x price, as the line shows it
    int64_t net_cents = 0;     // without tax
    int64_t tax_cents = 0;
    int64_t owed_cents() const;  // net + tax: what the partner pays for the line
};

// Rates below 1 bp carry no tax. An inclusive price holds its tax; an
// exclusive one gets it on top.
LineAmounts line_amounts(int64_t qty, int64_t price_cents, int64_t rate_bp, bool price_includes_tax);

// a + b, refused with "INVALID_INPUT" when it leaves the 64-bit range.
int64_t checked_add(int64_t a, int64_t b);

} // namespace mirvel
