/*
 * Builds and keeps window tables of 2^order doubles. Each fixed window fills a table from its
 * value formula, and the custom window copies an array, reads a text file of numbers, or takes
 * every k-th value of a source window's table. Every path allocates a table (or reuses one of the
 * same order), writes all of its points, and hands it to adopt, which swaps it in, frees the old
 * table and recomputes mean and mean square. A custom window with a source keeps a lock on it
 * until it is replaced or destroyed, and stale_ forces the next initialise(order) to rebuild from
 * that source.
 */
#include "dspwindow.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "cofile.h"

namespace {

// 2 pi and 4 pi as the module's windows take them.
constexpr double TwoPi = 6.28318530718;
constexpr double FourPi = 12.56637061436;

// Items of a window file: numbers of at most this many characters, separated
// by any run of these characters.
constexpr int ItemLength = 64;
constexpr const char* ItemSeparators = "\t\r\n, ";

bool validOrder(int32_t order)
{
    // Caps the shift 1 << order in int32_t: order 31 would overflow the signed point count.
    return order >= 0 && order <= OsiWindowFunction::MaximumOrder;
}

} // namespace

OsiWindowFunction::~OsiWindowFunction()
{
    delete[] table_;
}

double* OsiWindowFunction::allocate(int32_t order)
{
    // nothrow new answers null instead of throwing, so callers report a memory shortage as false
    // and keep their old table.
    return new (std::nothrow) double[size_t{1} << order];
}

void OsiWindowFunction::adopt(double* table, int32_t order)
{
    // A caller that filled the current table in place passes it back, and deleting it here would
    // free the table being adopted.
    if (table != table_)
        delete[] table_;
    table_ = table;
    order_ = order;
    size_ = int32_t{1} << order;
    double sum = 0.0;
    double sumOfSquares = 0.0;
    // Example: a Hanning table of 4 points (0, 0.5, 1, 0.5) gives a mean of 0.5 and a mean square
    // of (0 + 0.25 + 1 + 0.25) / 4 = 0.375.
    for (int32_t n = 0; n < size_; ++n) {
        sum += table[n];
        sumOfSquares += table[n] * table[n];
    }
    mean_ = sum / size_;
    meanSquare_ = sumOfSquares / size_;
}

template <class Interface>
bool OsiFixedWindow<Interface>::initialise(int32_t order)
{
    // An existing table of that order is kept, because the formula would give the same values
    // again.
    if (this->table_ && order == this->order_)
        return true;
    if (!validOrder(order))
        return false;
    double* table = OsiWindowFunction::allocate(order);
    if (!table)
        return false;
    const int32_t points = int32_t{1} << order;
    for (int32_t n = 0; n < points; ++n)
        table[n] = value(n, points);
    this->adopt(table, order);
    return true;
}

template class OsiFixedWindow<MdlBartlettWindow>;
template class OsiFixedWindow<MdlBlackmanWindow>;
template class OsiFixedWindow<MdlHammingWindow>;
template class OsiFixedWindow<MdlHanningWindow>;

double OsiBartlettWindow::value(int32_t n, int32_t points) const
{
    // Dividing by points rather than points - 1 makes the window periodic. For 8 points, n = 0
    // gives 0, n = 4 gives 1.0, and n = 6 gives 2 - 1.5 = 0.5.
    const double rising = 2.0 * n / points;
    return n <= points / 2 ? rising : 2.0 - rising;
}

double OsiBlackmanWindow::value(int32_t n, int32_t points) const
{
    // At n = 0 this is 0.42 - 0.5 + 0.08 = 0, and at n = points / 2 it is 0.42 + 0.5 + 0.08 = 1.0.
    return 0.42 - 0.5 * std::cos(n * TwoPi / points) + 0.08 * std::cos(n * FourPi / points);
}

double OsiHammingWindow::value(int32_t n, int32_t points) const
{
    // Never reaches zero: n = 0 gives 0.08.
    return 0.54 - 0.46 * std::cos(n * TwoPi / points);
}

double OsiHanningWindow::value(int32_t n, int32_t points) const
{
    return 0.5 * (1.0 - std::cos(n * TwoPi / points));
}

OsiCustomWindow::~OsiCustomWindow()
{
    releaseSource();
}

void OsiCustomWindow::releaseSource()
{
    // unlock answers true on the last release, and the holder must then destroy the source.
    // source_ is cleared either way, so the source is never released twice.
    if (source_ && source_->unlock())
        source_->destroy();
    source_ = nullptr;
}

bool OsiCustomWindow::initialise(int32_t order)
{
    // stale_ overrides the early return, because a new source must be read even when the order
    // matches.
    if (table_ && order == order_ && !stale_)
        return true;
    if (!source_ || !validOrder(order) || !source_->data() || source_->order() < order)
        return false;
    double* table = allocate(order);
    if (!table)
        return false;
    const double* values = source_->data();
    // Example: a source of order 10 (1024 points) and an order of 8 give a step of 4, so table[n]
    // = values[4n] for n = 0 to 255. The last index read is 1020, and n * step is computed in 64
    // bits.
    const int64_t step = int64_t{1} << (source_->order() - order);
    const int32_t points = int32_t{1} << order;
    for (int32_t n = 0; n < points; ++n)
        table[n] = values[n * step];
    adopt(table, order);
    stale_ = false;
    return true;
}

bool OsiCustomWindow::initialise(int32_t order, MdlCustomWindow* source)
{
    // A window decimating itself would hold a reference on itself and never
    // be released.
    if (!source || source == this)
        return false;
    // Locking before releasing the old source keeps a source passed a second time from reaching
    // its last release and being destroyed in between.
    source->lock();
    releaseSource();
    source_ = source;
    stale_ = true;
    try {
        // A name that cannot be copied is left empty rather than failing. The source stays
        // attached and stale even if the rebuild below fails.
        windowName_ = source->windowName();
    } catch (const std::bad_alloc&) {
        windowName_.clear();
    }
    return initialise(order);
}

bool OsiCustomWindow::initialise(const double* values, int32_t order, const char* name)
{
    if (!values || !validOrder(order))
        return false;
    try {
        // A null name keeps the previous name.
        if (name)
            windowName_ = name;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A table of the same order is overwritten in place, and adopt then keeps it. values must hold
    // 2^order numbers.
    double* table = table_ && order == order_ ? table_ : allocate(order);
    if (!table)
        return false;
    const int32_t points = int32_t{1} << order;
    for (int32_t n = 0; n < points; ++n)
        table[n] = values[n];
    adopt(table, order);
    stale_ = false;
    return true;
}

bool OsiCustomWindow::initialise(const char* path)
{
    if (!path)
        return false;
    try {
        // The file name is recorded before the file is opened, so it is kept even when loading
        // fails.
        fileName_ = path;
        OsiFileStream file;
        if (!file.open(path, "r"))
            return false;

        // First pass: count the numbers; the count must be a power of two.
        string_ext<char> item;
        int64_t count = 0;
        for (;;) {
            // Runs of separators give empty items, which are not counted. The last call, which
            // answers false, may still carry an item.
            const bool more = file.readLine(item, ItemLength, ItemSeparators, nullptr);
            if (!item.empty())
                ++count;
            if (!more)
                break;
        }
        // count & (count - 1) clears the lowest set bit: 8 & 7 = 0 passes, while 6 & 5 = 4 fails.
        // The loop below then gives order 3 for a count of 8.
        if (count < 1 || (count & (count - 1)) != 0)
            return false;
        int32_t order = 0;
        while ((int64_t{1} << order) < count)
            ++order;
        if (!validOrder(order))
            return false;

        // Second pass: the values. A file that shrank meanwhile leaves zeros.
        double* table = table_ && order == order_ ? table_ : allocate(order);
        if (!table)
            return false;
        // The first pass stopped at the end of the file, so the error state is cleared for the
        // seek and the second read.
        file.clearError();
        if (!file.seek(0)) {
            // Only a newly allocated table is freed here; a reused table_ still belongs to the
            // window.
            if (table != table_)
                delete[] table;
            return false;
        }
        int64_t n = 0;
        for (;;) {
            const bool more = file.readLine(item, ItemLength, ItemSeparators, nullptr);
            // n < count keeps a file that grew between the passes from writing past the table.
            // strtod gives 0 for an item that is not a number.
            if (!item.empty() && n < count)
                table[n++] = std::strtod(item.c_str(), nullptr);
            if (!more)
                break;
        }
        for (; n < count; ++n)
            table[n] = 0.0;
        adopt(table, order);
        stale_ = false;
        windowName_ = path;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
