#include "dataframe.h"
#include "dataframe_p.h"

#include <QBuffer>
#include <QIODevice>
#include <QTimeZone>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#endif

#include <QThread>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <limits>

namespace {

struct DTypeInfo
{
    DType type;
    const char *name;
    size_t width;
};

constexpr DTypeInfo DTYPES[] = {
    {DType::Bool, "bool", 1},
    {DType::Int8, "int8", 1},
    {DType::Int16, "int16", 2},
    {DType::Int32, "int32", 4},
    {DType::Int64, "int64", 8},
    {DType::UInt8, "uint8", 1},
    {DType::UInt16, "uint16", 2},
    {DType::UInt32, "uint32", 4},
    {DType::UInt64, "uint64", 8},
    {DType::Float32, "float32", 4},
    {DType::Float64, "float64", 8},
    {DType::DateTime, "datetime64[ns]", 8},
    {DType::Object, "object", 0},
};

constexpr qint64 MICROS_PER_DAY = 86400LL * 1000000LL;

// Days since 1970-01-01 to a civil date (proleptic Gregorian), valid for any int64 day count
// that DuckDB can produce.
void civil_from_days(qint64 z, qint64 &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = qint64(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += (m <= 2);
}

void append_2(std::string &out, unsigned v)
{
    out.push_back(char('0' + v / 10));
    out.push_back(char('0' + v % 10));
}

void append_datetime_text(std::string &out, qint64 micros, bool date_only)
{
    qint64 days = micros / MICROS_PER_DAY;
    qint64 rest = micros % MICROS_PER_DAY;
    if (rest < 0) {
        rest += MICROS_PER_DAY;
        --days;
    }
    qint64 y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[24];
    if (y >= 0 && y <= 9999) {
        const unsigned yy = unsigned(y);
        out.push_back(char('0' + yy / 1000));
        out.push_back(char('0' + yy / 100 % 10));
        out.push_back(char('0' + yy / 10 % 10));
        out.push_back(char('0' + yy % 10));
    } else {
        auto r = std::to_chars(buf, buf + sizeof buf, y);
        out.append(buf, r.ptr);
    }
    out.push_back('-');
    append_2(out, m);
    out.push_back('-');
    append_2(out, d);
    if (date_only)
        return;
    const qint64 secs = rest / 1000000;
    const qint64 frac = rest % 1000000;
    out.push_back(' ');
    append_2(out, unsigned(secs / 3600));
    out.push_back(':');
    append_2(out, unsigned(secs / 60 % 60));
    out.push_back(':');
    append_2(out, unsigned(secs % 60));
    if (frac) {
        out.push_back('.');
        char f[7];
        qint64 v = frac;
        for (int i = 5; i >= 0; --i) {
            f[i] = char('0' + v % 10);
            v /= 10;
        }
        out.append(f, 6);
    }
}

// Python's repr of a float: shortest round-trip digits, fixed notation for exponents -4..15.
template <typename F>
void append_float(std::string &out, F value)
{
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, size_t(r.ptr - buf));
    const size_t epos = sci.find('e');
    std::string_view mant = sci.substr(0, epos);
    int exp = 0;
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    bool neg = false;
    if (!mant.empty() && mant[0] == '-') {
        neg = true;
        mant.remove_prefix(1);
    }
    std::string digits;
    digits.reserve(mant.size());
    for (char c : mant) {
        if (c != '.')
            digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    if (neg)
        out.push_back('-');
    const int nd = int(digits.size());
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            out.append(size_t(-exp - 1), '0');
            out += digits;
        } else if (exp + 1 >= nd) {
            out += digits;
            out.append(size_t(exp + 1 - nd), '0');
            out += ".0";
        } else {
            out.append(digits, 0, size_t(exp + 1));
            out.push_back('.');
            out.append(digits, size_t(exp + 1));
        }
    } else {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        const int ae = std::abs(exp);
        if (ae < 10)
            out.push_back('0');
        out += std::to_string(ae);
    }
}

void append_int(std::string &out, qint64 v)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_uint(std::string &out, quint64 v)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Appends the plain text of a cell (empty when missing).
void append_cell_text(std::string &out, const Column &col, qsizetype row, bool date_only)
{
    if (col.is_null(row))
        return;
    switch (col.dtype()) {
    case DType::Bool:
        out += col.values<quint8>()[row] ? "True" : "False";
        break;
    case DType::Int8:
        append_int(out, col.values<qint8>()[row]);
        break;
    case DType::Int16:
        append_int(out, col.values<qint16>()[row]);
        break;
    case DType::Int32:
        append_int(out, col.values<qint32>()[row]);
        break;
    case DType::Int64:
        append_int(out, col.values<qint64>()[row]);
        break;
    case DType::UInt8:
        append_uint(out, col.values<quint8>()[row]);
        break;
    case DType::UInt16:
        append_uint(out, col.values<quint16>()[row]);
        break;
    case DType::UInt32:
        append_uint(out, col.values<quint32>()[row]);
        break;
    case DType::UInt64:
        append_uint(out, col.values<quint64>()[row]);
        break;
    case DType::Float32:
        append_float(out, col.values<float>()[row]);
        break;
    case DType::Float64:
        append_float(out, col.values<double>()[row]);
        break;
    case DType::DateTime:
        append_datetime_text(out, col.values<qint64>()[row], date_only);
        break;
    case DType::Object: {
        const std::string_view sv = col.string_view(row);
        out.append(sv.data(), sv.size());
        break;
    }
    }
}


void append_field(std::string &out, std::string_view field, char sep, bool only_field)
{
    bool quote = field.empty() && only_field;
    if (!quote) {
        for (char c : field) {
            if (c == sep || c == '"' || c == '\n' || c == '\r') {
                quote = true;
                break;
            }
        }
    }
    if (!quote) {
        out.append(field.data(), field.size());
        return;
    }
    out.push_back('"');
    for (char c : field) {
        if (c == '"')
            out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

} // namespace

bool all_midnight(const Column &col)
{
    const qint64 *v = col.values<qint64>();
    for (qsizetype i = 0; i < col.size(); ++i) {
        if (!col.is_null(i) && v[i] % MICROS_PER_DAY != 0)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Types and text forms

QString dtype_name(DType type)
{
    for (const auto &info : DTYPES) {
        if (info.type == type)
            return QString::fromLatin1(info.name);
    }
    return QStringLiteral("object");
}

std::optional<DType> dtype_from_name(const QString &name)
{
    for (const auto &info : DTYPES) {
        if (name == QLatin1String(info.name))
            return info.type;
    }
    return std::nullopt;
}

bool dtype_is_integer(DType type)
{
    switch (type) {
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64:
        return true;
    default:
        return false;
    }
}

bool dtype_is_float(DType type)
{
    return type == DType::Float32 || type == DType::Float64;
}

bool dtype_is_numeric(DType type)
{
    return dtype_is_integer(type) || dtype_is_float(type);
}

QString float_repr(double value)
{
    std::string s;
    append_float(s, value);
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}

QString float_repr(float value)
{
    std::string s;
    append_float(s, value);
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}

QString datetime_text(qint64 micros_since_epoch, bool date_only)
{
    std::string s;
    append_datetime_text(s, micros_since_epoch, date_only);
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}

QDateTime datetime_from_micros(qint64 micros)
{
    qint64 ms = micros / 1000;
    if (micros % 1000 < 0)
        --ms;
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc());
}

qint64 datetime_to_micros(const QDateTime &dt)
{
    // A time without zone is taken as written, like the frame's own naive timestamps.
    if (dt.timeSpec() == Qt::LocalTime) {
        QDateTime utc(dt.date(), dt.time(), QTimeZone::utc());
        return utc.toMSecsSinceEpoch() * 1000;
    }
    return dt.toMSecsSinceEpoch() * 1000;
}

// ---------------------------------------------------------------------------------------------
// Column storage

namespace zlv_detail {

#ifdef Q_OS_LINUX

namespace {

constexpr size_t MAP_MIN = size_t(1) << 20;
constexpr size_t PAGE = 4096;
constexpr size_t HUGE_PAGE = size_t(2) << 20;

size_t page_round(size_t bytes)
{
    return (bytes + PAGE - 1) / PAGE * PAGE;
}

// The length mapped for a buffer of `bytes`. A huge page can only back a whole, aligned 2 MB
// of a mapping, so a buffer is mapped in whole huge pages where that adds at most an eighth to
// it, or where it is smaller than one (a step's output of a few hundred thousand rows: one
// fault instead of hundreds); other buffers end in 4 KB pages. Text blocks of exactly the
// smallest mapped size stay as they are: most of their last one goes back unused. The rounding
// costs nothing without huge pages: pages never written are never faulted in.
size_t mapped_length(size_t bytes)
{
    const size_t whole = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const bool round = whole - bytes <= bytes / 8 || (bytes > MAP_MIN && bytes < HUGE_PAGE);
    return round ? whole : page_round(bytes);
}

// A mapping of `length` bytes that starts on a huge-page boundary when it can hold one. The
// kernel places mappings anywhere, so that the first and last 2 MB of a buffer often take
// 4 KB pages, each faulted in on its own: on some virtual machines that costs more than
// filling them.
void *map_aligned(size_t length)
{
    if (length < HUGE_PAGE) {
        void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        return p;
    }
    const size_t reserved = length + HUGE_PAGE - PAGE;
    void *r = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r == MAP_FAILED)
        throw std::bad_alloc();
    char *begin = static_cast<char *>(r);
    const quintptr first = (reinterpret_cast<quintptr>(begin) + HUGE_PAGE - 1) & ~quintptr(HUGE_PAGE - 1);
    char *p = reinterpret_cast<char *>(first);
    if (p > begin)
        munmap(begin, size_t(p - begin));
    if (begin + reserved > p + length)
        munmap(p + length, size_t(begin + reserved - (p + length)));
    return p;
}

// Whether the kernel holds free blocks of huge-page size for `length` bytes and as much again
// for other buffers faulted in at the same time. Asked for huge pages it has none of, the
// kernel makes every first write wait while it moves pages to assemble one, and threads that
// fault at once queue for the same locks there: small pages then cost far less.
bool huge_pages_at_hand(size_t length)
{
    // "Node 0, zone   Normal  c0 c1 ... c10": free blocks of 2^order pages, per order.
    const int fd = ::open("/proc/buddyinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char text[2048];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return true;
    text[got] = 0;
    constexpr int HUGE_ORDER = 9; // 2 MB in 4 KB pages
    quint64 free_huge = 0;
    for (char *line = text; line && *line;) {
        char *end = std::strchr(line, '\n');
        if (end)
            *end = 0;
        if (char *counts = std::strstr(line, "zone")) {
            counts += 4;
            while (*counts == ' ')
                ++counts;
            while (*counts && *counts != ' ')
                ++counts; // the zone's name
            char *q = counts;
            for (int order = 0;; ++order) {
                char *next = nullptr;
                const quint64 n = std::strtoull(q, &next, 10);
                if (next == q)
                    break;
                if (order >= HUGE_ORDER)
                    free_huge += n << (order - HUGE_ORDER);
                q = next;
            }
        }
        line = end ? end + 1 : nullptr;
    }
    return free_huge >= 2 * ((length + HUGE_PAGE - 1) / HUGE_PAGE);
}

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23; // Linux 5.14; older kernels refuse it and fault as before
#endif

qint64 monotonic_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Whether the kernel's free huge pages are cheap to write now. A virtual machine may hand the
// free memory of its guest back to its host a second or two after it was freed; a huge page
// from there waits for the host to back it again, and costs over ten times a warm one: more
// than small pages, which come from free memory the guest keeps in smaller pieces. A fresh
// buffer's first huge page is faulted in at once and timed; found cold, the rest of the buffer
// and the buffers that follow take small pages, until this process frees big buffers (warm
// again for a while) or a few seconds have gone and another look is due.
class HugePageWarmth
{
public:
    static bool cold() { return monotonic_ns() < _cold_until.load(std::memory_order_relaxed); }
    static void found_cold() { _cold_until.store(monotonic_ns() + COLD_FOR_NS, std::memory_order_relaxed); }
    static void freed() { _cold_until.store(0, std::memory_order_relaxed); }

private:
    static constexpr qint64 COLD_FOR_NS = 3'000'000'000;
    static inline std::atomic<qint64> _cold_until{0};
};

// A warm huge page is written in about 0.15 ms; one the host must back again takes 1.5 to 2 ms,
// and small pages for the same 2 MB about 0.7 to 1.3 ms.
constexpr qint64 SLOW_HUGE_PAGE_NS = 600'000;
std::atomic<qint64> slow_huge_page_ns{SLOW_HUGE_PAGE_NS};

// For a buffer just mapped (`fresh`) or grown in place: huge pages where they are at hand and
// warm, small pages otherwise.
void advise_huge_pages(void *p, size_t length, bool fresh)
{
    if (length < HUGE_PAGE || !huge_pages_at_hand(length))
        return;
    char *at = static_cast<char *>(p);
    if (HugePageWarmth::cold()) {
        madvise(at, length, MADV_NOHUGEPAGE); // a grown buffer's new pages too
        return;
    }
    madvise(at, length, MADV_HUGEPAGE);
    if (!fresh || (reinterpret_cast<quintptr>(at) & (HUGE_PAGE - 1)) != 0)
        return;
    const qint64 start = monotonic_ns();
    if (madvise(at, HUGE_PAGE, MADV_POPULATE_WRITE) != 0)
        return;
    if (monotonic_ns() - start > slow_huge_page_ns.load(std::memory_order_relaxed)) {
        HugePageWarmth::found_cold();
        // The whole buffer, the huge page just faulted in too (it stays): a mapping advised in
        // two parts becomes two, and a buffer on two of them cannot be grown or moved whole.
        madvise(at, length, MADV_NOHUGEPAGE);
    }
}

// Mappings freed lately, kept for the next big buffers. Where the first write to a page is dear
// (small pages on a virtual machine: several microseconds a page, far more than filling it) a
// step's output would pay that for every page, while the step before it has just given pages
// back. A kept block is handed out where it lies: pages moved to another address cost as much
// as fresh ones there. Capped, so that little memory idles.
class FreedMaps
{
public:
    static constexpr size_t CAP = size_t(48) << 20;

    static FreedMaps &instance()
    {
        // Never destroyed: big buffers may still be freed while the process ends.
        static FreedMaps *maps = new FreedMaps;
        return *maps;
    }

    // The start of the smallest kept block of at least `bytes` (page-rounded), or null; the rest
    // of that block stays kept.
    void *take(size_t bytes)
    {
        std::lock_guard lock(_mutex);
        auto best = _blocks.end();
        for (auto b = _blocks.begin(); b != _blocks.end(); ++b) {
            if (b->second >= bytes && (best == _blocks.end() || b->second < best->second))
                best = b;
        }
        if (best == _blocks.end())
            return nullptr;
        char *p = best->first;
        if (best->second == bytes)
            _blocks.erase(best);
        else {
            best->first += bytes;
            best->second -= bytes;
        }
        _total -= bytes;
        return p;
    }

    // Keeps [p, p + bytes) (page-rounded), or its start as far as the cap allows; the oldest
    // blocks make room.
    void keep(char *p, size_t bytes)
    {
        std::lock_guard lock(_mutex);
        const size_t kept = std::min(bytes, CAP);
        if (kept < bytes) {
            munmap(p + kept, bytes - kept);
            HugePageWarmth::freed();
        }
        if (_total + kept > CAP)
            drop_oldest(_total + kept - CAP);
        _blocks.emplace_back(p, kept);
        _total += kept;
    }

    void release_all()
    {
        std::lock_guard lock(_mutex);
        drop_oldest(_total);
    }

    // Gives back at least `bytes` of kept blocks (or all): a buffer no block fits is mapped
    // fresh, and the memory kept must not add to the step's peak then.
    void release(size_t bytes)
    {
        std::lock_guard lock(_mutex);
        drop_oldest(bytes);
    }

private:
    void drop_oldest(size_t bytes)
    {
        size_t dropped = 0;
        if (bytes > 0 && !_blocks.empty())
            HugePageWarmth::freed();
        while (dropped < bytes && !_blocks.empty()) {
            munmap(_blocks.front().first, _blocks.front().second);
            dropped += _blocks.front().second;
            _total -= _blocks.front().second;
            _blocks.erase(_blocks.begin());
        }
    }

    std::mutex _mutex;
    std::vector<std::pair<char *, size_t>> _blocks; // oldest first
    size_t _total = 0;
};

void *map_big(size_t bytes)
{
    const size_t length = mapped_length(bytes);
    if (void *kept = FreedMaps::instance().take(length))
        return kept;
    FreedMaps::instance().release(length);
    void *p = map_aligned(length);
    advise_huge_pages(p, length, true);
    return p;
}

} // namespace

void *big_alloc(size_t bytes)
{
    if (bytes >= MAP_MIN)
        return map_big(bytes);
    void *p = std::malloc(std::max<size_t>(bytes, 1));
    if (!p)
        throw std::bad_alloc();
    return p;
}

void *big_realloc(void *p, size_t old_bytes, size_t new_bytes)
{
    if (!p)
        return big_alloc(new_bytes);
    if (old_bytes >= MAP_MIN && new_bytes >= MAP_MIN) {
        const size_t old_length = mapped_length(old_bytes), new_length = mapped_length(new_bytes);
        if (new_length == old_length)
            return p;
        if (new_length > old_length)
            FreedMaps::instance().release(new_length - old_length);
        // Shrinking, or growing into free address space after it, keeps the buffer in place,
        // unless its huge pages would then lie off their boundaries.
        const bool aligned = (reinterpret_cast<quintptr>(p) & (HUGE_PAGE - 1)) == 0;
        const bool may_stay = aligned || new_length < HUGE_PAGE || new_length < old_length;
        if (may_stay && mremap(p, old_length, new_length, 0) != MAP_FAILED) {
            advise_huge_pages(p, new_length, false);
            return p;
        }
        // Elsewhere: the pages move to an aligned range reserved for them.
        void *to = map_aligned(new_length);
        void *q = mremap(p, old_length, new_length, MREMAP_MAYMOVE | MREMAP_FIXED, to);
        if (q == MAP_FAILED) {
            munmap(to, new_length);
            throw std::bad_alloc();
        }
        advise_huge_pages(q, new_length, false);
        return q;
    }
    void *q = big_alloc(new_bytes);
    std::memcpy(q, p, std::min(old_bytes, new_bytes));
    big_free(p, old_bytes);
    return q;
}

void big_free(void *p, size_t bytes)
{
    if (!p)
        return;
    if (bytes >= MAP_MIN)
        FreedMaps::instance().keep(static_cast<char *>(p), mapped_length(bytes));
    else
        std::free(p);
}

static void release_kept_maps()
{
    FreedMaps::instance().release_all();
}

void set_slow_huge_page_ns(qint64 ns)
{
    slow_huge_page_ns = ns < 0 ? SLOW_HUGE_PAGE_NS : ns;
    HugePageWarmth::freed();
}

void big_prefault(void *p, size_t bytes, size_t from, size_t count)
{
    if (!p || bytes < MAP_MIN)
        return;
    const size_t first = page_round(from), end = (from + count) / PAGE * PAGE;
    if (end > first)
        madvise(static_cast<char *>(p) + first, end - first, MADV_POPULATE_WRITE);
}

// Gives back the memory of a mapped buffer beyond its first `used` bytes, which stays mapped
// and in place; those bytes must not be read or written again.
static void big_release_tail(void *p, size_t bytes, size_t used)
{
    if (p && bytes >= MAP_MIN && page_round(used) < mapped_length(bytes))
        madvise(static_cast<char *>(p) + page_round(used), mapped_length(bytes) - page_round(used), MADV_DONTNEED);
}

#else

void *big_alloc(size_t bytes)
{
    void *p = std::malloc(std::max<size_t>(bytes, 1));
    if (!p)
        throw std::bad_alloc();
    return p;
}

void *big_realloc(void *p, size_t, size_t new_bytes)
{
    void *q = std::realloc(p, std::max<size_t>(new_bytes, 1));
    if (!q)
        throw std::bad_alloc();
    return q;
}

void big_free(void *p, size_t)
{
    std::free(p);
}

void big_prefault(void *, size_t, size_t, size_t) {}

static void release_kept_maps() {}

static void big_release_tail(void *, size_t, size_t) {}

void set_slow_huge_page_ns(qint64) {}

#endif

void throw_cancelled()
{
    throw Cancelled(QStringLiteral("The operation was cancelled."));
}

int engine_threads()
{
    bool ok = false;
    const int forced = qEnvironmentVariableIntValue("ZLV_ENGINE_THREADS", &ok);
    if (ok && forced > 0)
        return forced;
#ifdef Q_OS_LINUX
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1, QThread::idealThreadCount());
}

namespace {

// Keeps the first failure of a call's tasks, but a cancel over any other: a task that stops
// because another was cancelled fails in its own way, and the caller must see the cancel, not
// a failure it would take for bad input and read again another way.
struct Failure
{
    std::exception_ptr error;
    bool cancel = false;

    // Called from a catch block.
    void keep()
    {
        bool is_cancel = false;
        try {
            throw;
        } catch (const Cancelled &) {
            is_cancel = true;
        } catch (...) {
        }
        if (!error || (is_cancel && !cancel)) {
            error = std::current_exception();
            cancel = is_cancel;
        }
    }
};

// Runs fn(0) .. fn(count - 1) on `workers` threads started for this call.
void parallel_for_new_threads(int count, int workers, const std::function<void(int)> &fn)
{
    std::atomic_int next{0};
    Failure failure;
    std::mutex failure_mutex;
    auto work = [&] {
        for (int i = next++; i < count; i = next++) {
            try {
                fn(i);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                failure.keep();
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(size_t(workers - 1));
    for (int w = 1; w < workers; ++w)
        threads.emplace_back(work);
    work();
    for (auto &t : threads)
        t.join();
    if (failure.error)
        std::rethrow_exception(failure.error);
}

// Engine threads that stay between calls: a step of a few milliseconds then pays neither thread
// start-up nor the first touch of fresh stacks, and its buffers of one call serve the next.
class WorkerPool
{
public:
    static WorkerPool &instance()
    {
        // Never destroyed: its threads run to the end of the process.
        static WorkerPool *pool = new WorkerPool;
        return *pool;
    }

    // False when the pool is in use (by another thread, or by the calling task itself).
    bool try_run(int count, int workers, const std::function<void(int)> &fn)
    {
        if (t_in_pool)
            return false;
        std::unique_lock use(_use, std::try_to_lock);
        if (!use.owns_lock())
            return false;
        {
            std::lock_guard lock(_mutex);
            while (int(_threads.size()) < workers - 1) {
                const int index = int(_threads.size());
                _threads.emplace_back([this, index] { loop(index); });
            }
            _fn = &fn;
            _count = count;
            _next = 0;
            _helpers = workers - 1;
            _busy = workers - 1;
            _failure = {};
            ++_generation;
        }
        _wake.notify_all();
        t_in_pool = true;
        work();
        t_in_pool = false;
        std::exception_ptr failure;
        {
            std::unique_lock lock(_mutex);
            _done.wait(lock, [this] { return _busy == 0; });
            _fn = nullptr;
            failure = std::exchange(_failure, {}).error;
        }
        if (failure)
            std::rethrow_exception(failure);
        return true;
    }

private:
    void work()
    {
        for (int i = _next++; i < _count; i = _next++) {
            try {
                (*_fn)(i);
            } catch (...) {
                std::lock_guard lock(_mutex);
                _failure.keep();
            }
        }
    }

    void loop(int index)
    {
        t_in_pool = true;
        quint64 seen = 0;
        for (;;) {
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [&] { return _generation != seen; });
                seen = _generation;
                if (index >= _helpers)
                    continue;
            }
            work();
            std::lock_guard lock(_mutex);
            if (--_busy == 0)
                _done.notify_one();
        }
    }

    static thread_local bool t_in_pool;
    std::mutex _use; // one call at a time
    std::mutex _mutex;
    std::condition_variable _wake, _done;
    std::vector<std::thread> _threads;
    const std::function<void(int)> *_fn = nullptr;
    std::atomic_int _next{0};
    int _count = 0;
    int _helpers = 0;
    int _busy = 0;
    quint64 _generation = 0;
    Failure _failure;
};

thread_local bool WorkerPool::t_in_pool = false;

} // namespace

void parallel_for(int count, const std::function<void(int)> &fn)
{
    const int workers = std::min(count, engine_threads());
    if (workers <= 1) {
        for (int i = 0; i < count; ++i)
            fn(i);
        return;
    }
    // A call from inside a task, or while another thread's call runs, gets threads of its own.
    if (!WorkerPool::instance().try_run(count, workers, fn))
        parallel_for_new_threads(count, workers, fn);
}

size_t dtype_width(DType type)
{
    for (const auto &info : DTYPES) {
        if (info.type == type)
            return info.width;
    }
    return 0;
}

void ColumnData::reserve(qsizetype rows)
{
    if (dtype == DType::Object) {
        str_ref.reserve(size_t(rows));
    } else {
        fixed.reserve(size_t(rows) * dtype_width(dtype));
    }
}

qsizetype ColumnData::grow(qsizetype rows)
{
    const qsizetype first = length;
    length += rows;
    if (dtype == DType::Object) {
        // Every new row is written by set_string or set_null.
        str_ref.resize(size_t(length));
    } else {
        fixed.resize(size_t(length) * dtype_width(dtype));
    }
    if (!valid.empty())
        valid.resize(size_t(length), quint8(1));
    return first;
}

void ColumnData::set_null(qsizetype row)
{
    if (valid.empty())
        valid.assign(size_t(length), quint8(1));
    if (valid[size_t(row)]) {
        valid[size_t(row)] = 0;
        ++nulls;
    }
    if (dtype == DType::Object) {
        str_ref[size_t(row)] = 0;
    } else if (dtype == DType::Float64)
        mutable_values<double>()[row] = std::numeric_limits<double>::quiet_NaN();
    else if (dtype == DType::Float32)
        mutable_values<float>()[row] = std::numeric_limits<float>::quiet_NaN();
}

char *ColumnData::allocate_text(size_t size)
{
    if (blocks.empty() || block_sizes.back() - block_used < size) {
        size_t next = blocks.empty() ? 4096 : std::min<size_t>(block_sizes.back() * 2, 16u << 20);
        next = std::max(next, size);
        char *block = static_cast<char *>(big_alloc(next));
        // Checked for the whole block, so that a text stored in it needs no check of its own.
        if ((quint64(reinterpret_cast<quintptr>(block)) + next) & ~POINTER_MASK) {
            big_free(block, next);
            throw ZLVError(QStringLiteral("Text storage lies outside the addresses this build supports."));
        }
        blocks.emplace_back(block, next);
        block_sizes.push_back(next);
        block_used = 0;
    }
    char *p = blocks.back().p + block_used;
    block_used += size;
    return p;
}

quint64 ColumnData::make_long_text_ref(const char *data, size_t size)
{
    if (size > std::numeric_limits<quint32>::max())
        throw ZLVError(QStringLiteral("A text value is too long (%1 bytes).").arg(qulonglong(size)));
    const bool long_text = size >= LONG_TEXT;
    char *p = allocate_text(size + (long_text ? sizeof(quint32) : 0));
    if (long_text) {
        const quint32 len = quint32(size);
        std::memcpy(p, &len, sizeof len);
        p += sizeof len;
    }
    std::memcpy(p, data, size);
    const quint64 address = quint64(reinterpret_cast<quintptr>(p));
    if (address & ~POINTER_MASK)
        throw ZLVError(QStringLiteral("Text storage lies outside the addresses this build supports."));
    return address | (quint64(long_text ? LONG_TEXT : size) << 48);
}

void ColumnData::adopt_blocks(ColumnData &from)
{
    // The unused end of the other's last block is never written now: its pages go back (a
    // reader working in many pieces leaves many such ends).
    if (!from.blocks.empty())
        big_release_tail(from.blocks.back().p, from.block_sizes.back(), from.block_used);
    for (Block &b : from.blocks)
        blocks.push_back(std::move(b));
    block_sizes.insert(block_sizes.end(), from.block_sizes.begin(), from.block_sizes.end());
    from.blocks.clear();
    from.block_sizes.clear();
    from.block_used = 0;
    // New text never goes into adopted blocks: they may be another writer's half-used ones.
    block_used = block_sizes.empty() ? 0 : block_sizes.back();
}

void ColumnData::shrink_to_fit()
{
    fixed.shrink_to_fit();
    str_ref.shrink_to_fit();
    valid.shrink_to_fit();
}

qint64 ColumnData::memory_bytes() const
{
    qint64 bytes = qint64(fixed.capacity() + valid.capacity());
    bytes += qint64(str_ref.capacity() * sizeof(quint64));
    for (size_t s : block_sizes)
        bytes += qint64(s);
    return bytes;
}

} // namespace zlv_detail

void give_back_freed_memory()
{
    zlv_detail::release_kept_maps();
#if defined(Q_OS_LINUX) && defined(__GLIBC__)
    malloc_trim(0);
#endif
}

using zlv_detail::ColumnData;

// ---------------------------------------------------------------------------------------------
// Column

Column::Column(QString name, std::shared_ptr<const ColumnData> data, qsizetype offset, qsizetype length)
    : _name(std::move(name)), _data(std::move(data)), _offset(offset), _length(length)
{
}

DType Column::dtype() const
{
    return _data ? _data->dtype : DType::Object;
}

bool Column::is_nested() const
{
    return _data && _data->nested;
}

template <typename T>
const T *Column::values() const
{
    return _data->values<T>() + _offset;
}

template const quint8 *Column::values<quint8>() const;
template const qint8 *Column::values<qint8>() const;
template const qint16 *Column::values<qint16>() const;
template const qint32 *Column::values<qint32>() const;
template const qint64 *Column::values<qint64>() const;
template const quint16 *Column::values<quint16>() const;
template const quint32 *Column::values<quint32>() const;
template const quint64 *Column::values<quint64>() const;
template const float *Column::values<float>() const;
template const double *Column::values<double>() const;

std::string_view Column::string_view(qsizetype row) const
{
    const size_t r = size_t(_offset + row);
    return ColumnData::text_view(_data->str_ref[r]);
}

bool Column::has_nulls() const
{
    if (!_data)
        return false;
    if (_data->nulls > 0)
        return true;
    if (_data->dtype == DType::Float64 || _data->dtype == DType::Float32)
        return null_count() > 0;
    return false;
}

bool Column::is_null(qsizetype row) const
{
    const ColumnData &d = *_data;
    const qsizetype r = _offset + row;
    if (!d.is_valid(r))
        return true;
    if (d.dtype == DType::Float64)
        return std::isnan(d.values<double>()[r]);
    if (d.dtype == DType::Float32)
        return std::isnan(d.values<float>()[r]);
    return false;
}

qsizetype Column::null_count() const
{
    if (!_data)
        return 0;
    const ColumnData &d = *_data;
    qsizetype n = 0;
    if (d.dtype == DType::Float64 || d.dtype == DType::Float32) {
        for (qsizetype i = 0; i < _length; ++i)
            n += is_null(i);
        return n;
    }
    if (d.valid.empty())
        return 0;
    if (_offset == 0 && _length == d.length)
        return d.nulls;
    for (qsizetype i = 0; i < _length; ++i)
        n += !d.valid[size_t(_offset + i)];
    return n;
}

QVariant Column::value(qsizetype row) const
{
    if (is_null(row))
        return {};
    switch (dtype()) {
    case DType::Bool:
        return QVariant(bool(values<quint8>()[row]));
    case DType::Int8:
        return QVariant(qint64(values<qint8>()[row]));
    case DType::Int16:
        return QVariant(qint64(values<qint16>()[row]));
    case DType::Int32:
        return QVariant(qint64(values<qint32>()[row]));
    case DType::Int64:
        return QVariant(values<qint64>()[row]);
    case DType::UInt8:
        return QVariant(quint64(values<quint8>()[row]));
    case DType::UInt16:
        return QVariant(quint64(values<quint16>()[row]));
    case DType::UInt32:
        return QVariant(quint64(values<quint32>()[row]));
    case DType::UInt64:
        return QVariant(values<quint64>()[row]);
    case DType::Float32:
        return QVariant(values<float>()[row]);
    case DType::Float64:
        return QVariant(values<double>()[row]);
    case DType::DateTime:
        return QVariant(datetime_from_micros(values<qint64>()[row]));
    case DType::Object: {
        const std::string_view sv = string_view(row);
        return QVariant(QString::fromUtf8(sv.data(), qsizetype(sv.size())));
    }
    }
    return {};
}

QString Column::text(qsizetype row) const
{
    if (dtype() == DType::Object) {
        if (is_null(row))
            return {};
        const std::string_view sv = string_view(row);
        return QString::fromUtf8(sv.data(), qsizetype(sv.size()));
    }
    std::string s;
    append_cell_text(s, *this, row, false);
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}

std::optional<double> Column::number(qsizetype row) const
{
    if (is_null(row))
        return std::nullopt;
    switch (dtype()) {
    case DType::Bool:
        return values<quint8>()[row] ? 1.0 : 0.0;
    case DType::Int8:
        return double(values<qint8>()[row]);
    case DType::Int16:
        return double(values<qint16>()[row]);
    case DType::Int32:
        return double(values<qint32>()[row]);
    case DType::Int64:
        return double(values<qint64>()[row]);
    case DType::UInt8:
        return double(values<quint8>()[row]);
    case DType::UInt16:
        return double(values<quint16>()[row]);
    case DType::UInt32:
        return double(values<quint32>()[row]);
    case DType::UInt64:
        return double(values<quint64>()[row]);
    case DType::Float32:
        return double(values<float>()[row]);
    case DType::Float64:
        return values<double>()[row];
    case DType::DateTime:
        return double(values<qint64>()[row]);
    case DType::Object:
        return std::nullopt;
    }
    return std::nullopt;
}

Column Column::slice(qsizetype offset, qsizetype length) const
{
    offset = std::clamp<qsizetype>(offset, 0, _length);
    length = std::clamp<qsizetype>(length, 0, _length - offset);
    return Column(_name, _data, _offset + offset, length);
}

Column Column::renamed(const QString &name) const
{
    Column c(*this);
    c._name = name;
    return c;
}

// ---------------------------------------------------------------------------------------------
// DataFrame

DataFrame::DataFrame(std::vector<Column> columns, std::shared_ptr<const RowLabels> row_labels,
                     qsizetype label_offset)
    : _columns(std::move(columns)), _row_labels(std::move(row_labels)), _label_offset(label_offset)
{
    _row_count = _columns.empty() ? 0 : _columns.front().size();
    for (const Column &c : _columns) {
        if (c.size() != _row_count)
            throw ZLVError(QStringLiteral("The columns of a table differ in length."));
    }
    if (_row_labels && qsizetype(_row_labels->size()) < _label_offset + _row_count)
        throw ZLVError(QStringLiteral("The row labels do not match the rows of the table."));
}

DataFrame::Ptr DataFrame::empty()
{
    static const Ptr e = std::make_shared<const DataFrame>();
    return e;
}

const Column *DataFrame::column(const QString &name) const
{
    const int i = column_index(name);
    return i < 0 ? nullptr : &_columns[size_t(i)];
}

int DataFrame::column_index(const QString &name) const
{
    for (size_t i = 0; i < _columns.size(); ++i) {
        if (_columns[i].name() == name)
            return int(i);
    }
    return -1;
}

QStringList DataFrame::column_names() const
{
    QStringList names;
    names.reserve(qsizetype(_columns.size()));
    for (const Column &c : _columns)
        names << c.name();
    return names;
}

QStringList DataFrame::dtype_names() const
{
    QStringList names;
    for (const Column &c : _columns)
        names << c.dtype_name();
    return names;
}

qint64 DataFrame::row_label(qsizetype row) const
{
    if (_row_labels)
        return (*_row_labels)[size_t(_label_offset + row)];
    return _label_offset + row;
}

DataFrame::Ptr DataFrame::slice(qsizetype start, qsizetype count) const
{
    start = std::clamp<qsizetype>(start, 0, _row_count);
    count = std::clamp<qsizetype>(count, 0, _row_count - start);
    std::vector<Column> cols;
    cols.reserve(_columns.size());
    for (const Column &c : _columns)
        cols.push_back(c.slice(start, count));
    // Without stored labels the labels are positions, which the offset carries on.
    return std::make_shared<const DataFrame>(std::move(cols), _row_labels, _label_offset + start);
}

DataFrame::Ptr DataFrame::head(qsizetype n) const
{
    return slice(0, std::max<qsizetype>(0, n));
}

DataFrame::Ptr DataFrame::tail(qsizetype n) const
{
    n = std::clamp<qsizetype>(n, 0, _row_count);
    return slice(_row_count - n, n);
}

DataFrame::Ptr DataFrame::select_columns(const QStringList &names) const
{
    std::vector<Column> cols;
    cols.reserve(size_t(names.size()));
    for (const QString &name : names) {
        const Column *c = column(name);
        if (!c)
            throw ZLVError(QStringLiteral("Column \"%1\" does not exist.").arg(name));
        cols.push_back(*c);
    }
    return std::make_shared<const DataFrame>(std::move(cols), _row_labels, _label_offset);
}

DataFrame::Ptr DataFrame::with_columns(std::vector<Column> columns) const
{
    for (const Column &c : columns) {
        if (c.size() != _row_count)
            throw ZLVError(QStringLiteral("Column \"%1\" has %2 rows, the frame %3.")
                               .arg(c.name(), QString::number(c.size()), QString::number(_row_count)));
    }
    const bool none = columns.empty();
    auto df = std::make_shared<DataFrame>(std::move(columns), _row_labels, _label_offset);
    if (none)
        df->_row_count = 0;
    return df;
}

DataFrame::Ptr DataFrame::without_row_labels() const
{
    return std::make_shared<const DataFrame>(_columns);
}

namespace {

// The frame's rows copied to `n` new rows (text is shared), in `ranges` ranges of new rows
// copied at once: bounds(k) gives range k's new rows [lo, hi) and source(k, i) the frame's row
// that new row i is taken from.
// `rows_in_place`, when given, holds every new row's source row and becomes the labels once
// every column is copied, so that no second list of the table's length is written.
template <typename Bounds, typename Source>
DataFrame::Ptr gather_rows(const DataFrame &df, qsizetype n, int ranges, Bounds bounds, Source source,
                           RowLabels *rows_in_place = nullptr, bool with_labels = true)
{
    const std::vector<Column> &columns = df.columns();
    const size_t ncols = columns.size();
    std::vector<std::shared_ptr<ColumnData>> outs(ncols);
    for (size_t ci = 0; ci < ncols; ++ci) {
        const Column &c = columns[ci];
        auto out = std::make_shared<ColumnData>();
        out->dtype = c.dtype();
        out->nested = c.is_nested();
        out->grow(n);
        if (!c.data()->valid.empty()) // every entry is written below
            out->valid.resize(size_t(n));
        if (out->dtype == DType::Object) // rows point into the source's text blocks
            out->keep_alive.push_back(c.data());
        outs[ci] = std::move(out);
    }
    auto labels = rows_in_place || !with_labels ? std::make_shared<RowLabels>() : std::make_shared<RowLabels>(size_t(n));
    // Each task faults in the pages of the rows it writes: on all threads, one call each.
    const auto prefault = [](auto *p, size_t size, qsizetype lo, qsizetype hi) {
        constexpr size_t w = sizeof(*p);
        zlv_detail::big_prefault(p, size * w, size_t(lo) * w, size_t(hi - lo) * w);
    };
    // Every column (and the labels) is copied in ranges of rows, so that a few wide columns
    // still keep every engine thread busy.
    std::vector<qsizetype> nulls(ncols * size_t(ranges), 0);
    auto copy_labels = [&](int k) {
        const auto [lo, hi] = bounds(k);
        qint64 *label = rows_in_place ? rows_in_place->data() : labels->data();
        for (qsizetype i = lo; i < hi; ++i)
            label[i] = df.row_label(source(k, i));
    };
    zlv_detail::parallel_for(int(ncols + (rows_in_place || !with_labels ? 0 : 1)) * ranges, [&](int task) {
        const size_t ci = size_t(task / ranges);
        const int k = task % ranges;
        const auto [lo, hi] = bounds(k);
        if (ci == ncols) {
            prefault(labels->data(), labels->size(), lo, hi);
            copy_labels(k);
            return;
        }
        const Column &c = columns[ci];
        ColumnData &out = *outs[ci];
        const ColumnData &in = *c.data();
        const qsizetype base = c.offset();
        const auto copy = [&](auto *dst, const auto *from) {
            prefault(dst, size_t(n), lo, hi);
            for (qsizetype i = lo; i < hi; ++i)
                dst[i] = from[base + source(k, i)];
        };
        if (out.dtype == DType::Object) {
            copy(out.str_ref.data(), in.str_ref.data());
        } else {
            switch (zlv_detail::dtype_width(out.dtype)) {
            case 1:
                copy(out.fixed.data(), in.fixed.data());
                break;
            case 2:
                copy(out.mutable_values<quint16>(), in.values<quint16>());
                break;
            case 4:
                copy(out.mutable_values<quint32>(), in.values<quint32>());
                break;
            default:
                copy(out.mutable_values<quint64>(), in.values<quint64>());
                break;
            }
        }
        if (!in.valid.empty()) {
            prefault(out.valid.data(), size_t(n), lo, hi);
            qsizetype missing = 0;
            for (qsizetype i = lo; i < hi; ++i) {
                const quint8 v = in.valid[size_t(base + source(k, i))];
                out.valid[size_t(i)] = v;
                missing += !v;
            }
            nulls[ci * size_t(ranges) + size_t(k)] = missing;
        }
    });
    std::vector<Column> cols(ncols);
    for (size_t ci = 0; ci < ncols; ++ci) {
        ColumnData &out = *outs[ci];
        for (int r = 0; r < ranges; ++r)
            out.nulls += nulls[ci * size_t(ranges) + size_t(r)];
        if (out.nulls == 0)
            out.valid.release();
        cols[ci] = Column(columns[ci].name(), std::shared_ptr<const ColumnData>(std::move(outs[ci])), 0, n);
    }
    if (!with_labels)
        return std::make_shared<const DataFrame>(std::move(cols));
    if (rows_in_place) {
        zlv_detail::parallel_for(ranges, copy_labels);
        labels->swap(*rows_in_place);
    }
    return std::make_shared<const DataFrame>(std::move(cols), std::move(labels));
}

} // namespace

DataFrame::Ptr DataFrame::take(const qsizetype *rows, qsizetype n) const
{
    for (qsizetype i = 0; i < n; ++i) {
        if (rows[i] < 0 || rows[i] >= _row_count)
            throw ZLVError(QStringLiteral("Row %1 is outside the table.").arg(rows[i]));
    }
    constexpr qsizetype RANGE = qsizetype(1) << 18;
    const int ranges = int(std::max<qsizetype>(1, (n + RANGE - 1) / RANGE));
    return gather_rows(
        *this, n, ranges, [&](int k) { return std::pair(qsizetype(k) * RANGE, std::min(n, qsizetype(k + 1) * RANGE)); },
        [rows](int, qsizetype i) { return rows[i]; });
}

DataFrame::Ptr zlv_detail::take_rows(const DataFrame &df, RowLabels &&rows)
{
    const qsizetype n = qsizetype(rows.size());
    constexpr qsizetype RANGE = qsizetype(1) << 18;
    const int ranges = int(std::max<qsizetype>(1, (n + RANGE - 1) / RANGE));
    const qsizetype *from = rows.data();
    return gather_rows(
        df, n, ranges, [&](int k) { return std::pair(qsizetype(k) * RANGE, std::min(n, qsizetype(k + 1) * RANGE)); },
        [from](int, qsizetype i) { return from[i]; }, &rows);
}

qsizetype zlv_detail::RowPicks::size() const
{
    qsizetype n = 0;
    for (const auto &range : offsets)
        n += qsizetype(range.size());
    return n;
}

void zlv_detail::RowPicks::truncate(qsizetype count)
{
    for (auto &range : offsets) {
        range.resize(size_t(std::min(count, qsizetype(range.size()))));
        count -= qsizetype(range.size());
    }
}

DataFrame::Ptr zlv_detail::take_picks(const DataFrame &df, const RowPicks &picks, bool with_labels)
{
    const int ranges = int(picks.offsets.size());
    std::vector<qsizetype> first(size_t(ranges) + 1, 0); // each range's first new row
    for (int k = 0; k < ranges; ++k)
        first[size_t(k) + 1] = first[size_t(k)] + qsizetype(picks.offsets[size_t(k)].size());
    return gather_rows(
        df, first.back(), std::max(1, ranges),
        [&](int k) { return ranges ? std::pair(first[size_t(k)], first[size_t(k) + 1]) : std::pair(qsizetype(0), qsizetype(0)); },
        [&](int k, qsizetype i) { return qsizetype(k) * RowPicks::RANGE + picks.offsets[size_t(k)][size_t(i - first[size_t(k)])]; },
        nullptr, with_labels);
}

void DataFrame::write_delimited(QIODevice &out, const DelimitedOptions &options) const
{
    const char sep = char(options.separator.toLatin1());
    const QByteArray term = options.line_terminator.toUtf8();
    const bool only = _columns.size() == 1;
    std::string buf;
    buf.reserve(1 << 20);
    auto flush = [&](bool force) {
        if (!force && buf.size() < (1u << 20))
            return;
        if (out.write(buf.data(), qint64(buf.size())) != qint64(buf.size()))
            throw ZLVError(QStringLiteral("Could not write the data: %1").arg(out.errorString()));
        buf.clear();
    };
    if (options.header) {
        for (size_t c = 0; c < _columns.size(); ++c) {
            if (c)
                buf.push_back(sep);
            const QByteArray name = _columns[c].name().toUtf8();
            append_field(buf, std::string_view(name.constData(), size_t(name.size())), sep, only);
        }
        buf.append(term.constData(), size_t(term.size()));
    }
    std::vector<char> date_only(_columns.size(), 0);
    for (size_t c = 0; c < _columns.size(); ++c) {
        if (_columns[c].dtype() == DType::DateTime && options.dates_only_when_midnight)
            date_only[c] = all_midnight(_columns[c]);
    }
    std::string cell;
    for (qsizetype r = 0; r < _row_count; ++r) {
        for (size_t c = 0; c < _columns.size(); ++c) {
            if (c)
                buf.push_back(sep);
            const Column &col = _columns[c];
            if (col.dtype() == DType::Object) {
                append_field(buf, col.is_null(r) ? std::string_view() : col.string_view(r), sep, only);
            } else {
                cell.clear();
                append_cell_text(cell, col, r, date_only[c]);
                append_field(buf, cell, sep, only);
            }
        }
        buf.append(term.constData(), size_t(term.size()));
        flush(false);
    }
    flush(true);
}

QByteArray DataFrame::to_delimited(const DelimitedOptions &options) const
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    write_delimited(buffer, options);
    return bytes;
}

QString DataFrame::to_tsv() const
{
    DelimitedOptions options;
    options.separator = QLatin1Char('\t');
    return QString::fromUtf8(to_delimited(options));
}

qint64 DataFrame::memory_bytes() const
{
    std::vector<const ColumnData *> seen;
    qint64 bytes = _row_labels ? qint64(_row_labels->capacity() * sizeof(qint64)) : 0;
    for (const Column &c : _columns) {
        const ColumnData *d = c.data().get();
        if (!d || std::find(seen.begin(), seen.end(), d) != seen.end())
            continue;
        seen.push_back(d);
        bytes += d->memory_bytes();
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// DataFrameBuilder

DataFrameBuilder::DataFrameBuilder() : _d(std::make_unique<Impl>()) {}

DataFrameBuilder::~DataFrameBuilder() = default;

int DataFrameBuilder::add_column(const QString &name, DType type, bool nested)
{
    auto data = std::make_shared<ColumnData>();
    data->dtype = type;
    data->nested = nested && type == DType::Object;
    _d->names.push_back(name);
    _d->columns.push_back(std::move(data));
    return int(_d->columns.size()) - 1;
}

void DataFrameBuilder::reserve(qsizetype rows)
{
    for (auto &c : _d->columns)
        c->reserve(rows);
}

int DataFrameBuilder::column_count() const
{
    return int(_d->columns.size());
}

qsizetype DataFrameBuilder::size(int col) const
{
    return _d->columns.at(size_t(col))->length;
}

void DataFrameBuilder::append_null(int col)
{
    ColumnData &d = *_d->columns.at(size_t(col));
    d.set_null(d.grow(1));
}

void DataFrameBuilder::append_bool(int col, bool value)
{
    ColumnData &d = *_d->columns.at(size_t(col));
    if (d.dtype != DType::Bool) {
        append_variant(col, QVariant(value));
        return;
    }
    const qsizetype r = d.grow(1);
    d.mutable_values<quint8>()[r] = value ? 1 : 0;
}

void DataFrameBuilder::append_int(int col, qint64 value)
{
    ColumnData &d = *_d->columns.at(size_t(col));
    const qsizetype r = d.grow(1);
    switch (d.dtype) {
    case DType::Bool:
        d.mutable_values<quint8>()[r] = value != 0;
        break;
    case DType::Int8:
        d.mutable_values<qint8>()[r] = qint8(value);
        break;
    case DType::Int16:
        d.mutable_values<qint16>()[r] = qint16(value);
        break;
    case DType::Int32:
        d.mutable_values<qint32>()[r] = qint32(value);
        break;
    case DType::Int64:
    case DType::DateTime:
        d.mutable_values<qint64>()[r] = value;
        break;
    case DType::UInt8:
        d.mutable_values<quint8>()[r] = quint8(value);
        break;
    case DType::UInt16:
        d.mutable_values<quint16>()[r] = quint16(value);
        break;
    case DType::UInt32:
        d.mutable_values<quint32>()[r] = quint32(value);
        break;
    case DType::UInt64:
        d.mutable_values<quint64>()[r] = quint64(value);
        break;
    case DType::Float32:
        d.mutable_values<float>()[r] = float(value);
        break;
    case DType::Float64:
        d.mutable_values<double>()[r] = double(value);
        break;
    case DType::Object: {
        const std::string s = std::to_string(value);
        d.set_string(r, s.data(), s.size());
        break;
    }
    }
}

void DataFrameBuilder::append_uint(int col, quint64 value)
{
    ColumnData &d = *_d->columns.at(size_t(col));
    if (d.dtype == DType::UInt64) {
        const qsizetype r = d.grow(1);
        d.mutable_values<quint64>()[r] = value;
    } else if (d.dtype == DType::Float64 || d.dtype == DType::Float32) {
        append_double(col, double(value));
    } else if (d.dtype == DType::Object) {
        append_string(col, std::to_string(value));
    } else {
        append_int(col, qint64(value));
    }
}

void DataFrameBuilder::append_double(int col, double value)
{
    ColumnData &d = *_d->columns.at(size_t(col));
    if (d.dtype == DType::Float64) {
        const qsizetype r = d.grow(1);
        d.mutable_values<double>()[r] = value;
        if (std::isnan(value))
            d.set_null(r);
    } else if (d.dtype == DType::Float32) {
        const qsizetype r = d.grow(1);
        d.mutable_values<float>()[r] = float(value);
        if (std::isnan(value))
            d.set_null(r);
    } else if (d.dtype == DType::Object) {
        std::string s;
        append_float(s, value);
        append_string(col, s);
    } else if (std::isnan(value)) {
        append_null(col);
    } else {
        append_int(col, qint64(value));
    }
}

void DataFrameBuilder::append_datetime(int col, qint64 micros)
{
    ColumnData &d = *_d->columns.at(size_t(col));
    if (d.dtype == DType::Object) {
        std::string s;
        append_datetime_text(s, micros, false);
        append_string(col, s);
        return;
    }
    append_int(col, micros);
}

void DataFrameBuilder::append_string(int col, std::string_view utf8)
{
    ColumnData &d = *_d->columns.at(size_t(col));
    if (d.dtype != DType::Object) {
        append_variant(col, QVariant(QString::fromUtf8(utf8.data(), qsizetype(utf8.size()))));
        return;
    }
    const qsizetype r = d.grow(1);
    d.set_string(r, utf8.data(), utf8.size());
}

void DataFrameBuilder::append_string(int col, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    append_string(col, std::string_view(utf8.constData(), size_t(utf8.size())));
}

void DataFrameBuilder::append_variant(int col, const QVariant &value)
{
    ColumnData &d = *_d->columns.at(size_t(col));
    if (!value.isValid() || value.isNull()) {
        append_null(col);
        return;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        if (d.dtype == DType::Object)
            append_string(col, value.toBool() ? std::string_view("True") : std::string_view("False"));
        else
            append_int(col, value.toBool() ? 1 : 0);
        return;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        append_int(col, value.toLongLong());
        return;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        append_uint(col, value.toULongLong());
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        append_double(col, value.toDouble());
        return;
    case QMetaType::QDateTime:
        append_datetime(col, datetime_to_micros(value.toDateTime()));
        return;
    case QMetaType::QDate:
        append_datetime(col, datetime_to_micros(QDateTime(value.toDate(), QTime(0, 0), QTimeZone::utc())));
        return;
    default:
        break;
    }
    const QString text = value.toString();
    switch (d.dtype) {
    case DType::Object:
        append_string(col, text);
        return;
    case DType::Bool: {
        const QString t = text.trimmed().toLower();
        if (t == QLatin1String("true") || t == QLatin1String("1"))
            append_int(col, 1);
        else if (t == QLatin1String("false") || t == QLatin1String("0"))
            append_int(col, 0);
        else
            append_null(col);
        return;
    }
    case DType::DateTime: {
        QDateTime dt = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
        if (!dt.isValid())
            dt = QDateTime::fromString(text.trimmed(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (dt.isValid())
            append_datetime(col, datetime_to_micros(dt));
        else
            append_null(col);
        return;
    }
    default: {
        bool ok = false;
        if (dtype_is_integer(d.dtype)) {
            const qint64 v = text.trimmed().toLongLong(&ok);
            if (ok) {
                append_int(col, v);
                return;
            }
        }
        const double v = text.trimmed().toDouble(&ok);
        if (ok)
            append_double(col, v);
        else
            append_null(col);
        return;
    }
    }
}

DataFrame::Ptr DataFrameBuilder::build(std::shared_ptr<const RowLabels> row_labels)
{
    std::vector<Column> cols;
    cols.reserve(_d->columns.size());
    for (size_t i = 0; i < _d->columns.size(); ++i) {
        auto &data = _d->columns[i];
        if (data->nulls == 0)
            data->valid.release();
        data->shrink_to_fit();
        const qsizetype n = data->length;
        cols.emplace_back(_d->names[i], std::shared_ptr<const ColumnData>(std::move(data)), 0, n);
    }
    _d = std::make_unique<Impl>();
    return std::make_shared<const DataFrame>(std::move(cols), std::move(row_labels));
}
