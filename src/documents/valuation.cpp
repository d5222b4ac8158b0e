/*
 * Integer arithmetic turns quantities, prices and rates into whole cents. line_amounts rounds the
 * price amount first and derives tax from that rounded figure, while moving_average_cost rounds on
 * its own. Results too large for 64 bits end in the one AppError from out_of_range. No state is
 * kept between calls.
 */
#include "documents/valuation.h"

#include <cstdint>
#include <limits>

#include "core/error.h"

namespace mirvel {

namespace {

using i128 = __int128;

[[noreturn]] void out_of_range() { throw AppError("INVALID_INPUT", "金额超出允许范围"); }

int64_t narrow(i128 v) {
    if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) out_of_range();
    return static_cast<int64_t>(v);
}

// n / d rounded half away from zero, d > 0.
i128 div_half_away(i128 n, i128 d) {
    const i128 half = d / 2;
    // Division truncates toward zero, so negatives are mirrored: -15000 / 10000 gives -((5000 +
    // 15000) / 10000) = -2.
    return n >= 0 ? (n + half) / d : -((half - n) / d);
}

} // namespace

int64_t moving_average_cost(int64_t qty, int64_t bal_qty, int64_t bal_amount, Flow flow) {
    if (bal_qty < 1) return 0;     // nothing (or less than nothing) on hand: no average
    if (bal_amount < 1) return 0;  // stock without value
    if (qty < 1) return 0;
    const i128 value = (i128{qty} * bal_amount + bal_qty / 2) / bal_qty;
    // Compared before narrowing, so an oversized outgoing value is capped instead of throwing.
    if (flow == Flow::out && value > bal_amount) return bal_amount;
    return narrow(value);
}

int64_t price_amount_cents(int64_t qty, int64_t price_cents) {
    return narrow(div_half_away(i128{qty} * price_cents, 10000));
}

int64_t tax_on_net_cents(int64_t net_cents, int64_t rate_bp) {
    return narrow(div_half_away(i128{net_cents} * rate_bp, 10000));
}

int64_t tax_in_gross_cents(int64_t gross_cents, int64_t rate_bp) {
    // The divisor is widened before the addition so the sum cannot overflow. Gross 11300 at 1300
    // bp holds 1300 tax.
    return narrow(div_half_away(i128{gross_cents} * rate_bp, i128{10000} + rate_bp));
}

int64_t LineAmounts::owed_cents() const { return checked_add(net_cents, tax_cents); }

LineAmounts line_amounts(int64_t qty, int64_t price_cents, int64_t rate_bp, bool price_includes_tax) {
    LineAmounts out;
    out.amount_cents = price_amount_cents(qty, price_cents);
    out.net_cents = out.amount_cents;
    if (rate_bp < 1) return out;
    if (price_includes_tax) {
        out.tax_cents = tax_in_gross_cents(out.amount_cents, rate_bp);
        // Subtracting, rather than rounding net separately, keeps net plus tax exactly equal to
        // the amount.
        out.net_cents = out.amount_cents - out.tax_cents;
    } else {
        out.tax_cents = tax_on_net_cents(out.amount_cents, rate_bp);
    }
    return out;
}

int64_t checked_add(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) out_of_range();
    return r;
}

} // namespace mirvel
