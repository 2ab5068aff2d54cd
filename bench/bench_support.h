#pragma once

// Helpers shared by the benchmark programs: test data, peak memory, core pinning and pandas.

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#ifdef Q_OS_LINUX
#include <sched.h>
#include <sys/prctl.h>
#endif

namespace bench {

// A CSV of orders with ints, floats, text, dates, booleans and missing discounts; each order's
// customer is one of `customers` ("customer_0" ..).
inline void generate_orders_csv(const QString &path, qint64 rows, int customers = 200000)
{
    static const char *const categories[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta",
                                             "eta", "theta", "iota", "kappa", "lambda", "mu",
                                             "nu", "xi", "omicron", "pi"};
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> qty(0, 999);
    std::uniform_real_distribution<double> price(0.0, 100.0);
    std::uniform_int_distribution<int> cat(0, 15);
    std::uniform_int_distribution<int> day(0, 3649);
    std::uniform_int_distribution<int> pct(0, 99);
    std::string buf;
    buf.reserve(1 << 22);
    buf += "id,qty,price,customer,category,order_date,paid,discount\n";
    char line[256];
    for (qint64 i = 0; i < rows; ++i) {
        const int d = day(rng);
        // Days from 2015-01-01 with 365-day years: close enough for test data, every date valid.
        const int year = 2015 + d / 365;
        static const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int month = 0, rest = d % 365;
        while (rest >= month_days[month]) {
            rest -= month_days[month];
            ++month;
        }
        const bool has_discount = pct(rng) >= 10;
        char discount[32] = "";
        if (has_discount)
            std::snprintf(discount, sizeof discount, "%.2f", price(rng) / 10);
        const int n = std::snprintf(line, sizeof line, "%lld,%d,%.3f,customer_%d,%s,%04d-%02d-%02d,%s,%s\n",
                                    static_cast<long long>(i), qty(rng), price(rng), int(rng() % quint64(std::max(1, customers))),
                                    categories[cat(rng)], year, month + 1, rest + 1,
                                    pct(rng) < 70 ? "True" : "False", discount);
        buf.append(line, size_t(n));
        if (buf.size() > (1u << 22) - 512) {
            f.write(buf.data(), qint64(buf.size()));
            buf.clear();
        }
    }
    f.write(buf.data(), qint64(buf.size()));
}

// A text-heavy CSV of 20 columns: names, places, addresses and comments (some quoted, with
// commas), a few numbers, a date and a date-time.
inline void generate_wide_csv(const QString &path, qint64 rows)
{
    static const char *const syllables[] = {"al", "ber", "cas", "dor", "el", "fen", "gar", "hol", "ist", "jun",
                                            "kel", "lan", "mor", "nor", "ost", "pel", "quin", "ros", "sel", "tor",
                                            "ul", "ven", "wes", "yor", "zan", "bri", "cor", "dun", "mar", "wick"};
    static const char *const states[] = {"North", "South", "East", "West", "Central", "Coast", "Hills", "Valley"};
    static const char *const countries[] = {"Avalonia", "Borduria", "Carpania", "Drusselstein", "Elbonia", "Freedonia"};
    static const char *const departments[] = {"Sales", "Support", "Engineering", "Finance", "Logistics", "Marketing",
                                              "Legal", "Research"};
    static const char *const jobs[] = {"Account manager", "Field engineer", "Analyst", "Team lead", "Buyer",
                                       "Technician", "Consultant", "Clerk", "Planner", "Designer"};
    static const char *const statuses[] = {"active", "inactive", "pending", "closed"};
    static const char *const comments[] = {"Called back, no answer", "Prefers e-mail", "Asked for a discount, declined",
                                           "Moved to a new address", "Late delivery; refund sent",
                                           "Regular customer, pays on time", "Wants a quote for next year",
                                           "Complained about the \"express\" option"};
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    std::mt19937_64 rng(7);
    auto pick = [&rng](size_t n) { return size_t(rng() % n); };
    auto word = [&](int parts) {
        std::string w;
        for (int i = 0; i < parts; ++i)
            w += syllables[pick(std::size(syllables))];
        w[0] = char(w[0] - 'a' + 'A');
        return w;
    };
    // A thousand cities, most rows in the first hundred.
    std::vector<std::string> cities;
    for (int i = 0; i < 1000; ++i)
        cities.push_back(word(2) + (i % 3 == 0 ? " " + word(2) : std::string()));
    std::string buf;
    buf.reserve(1 << 22);
    buf += "id,first_name,last_name,email,city,state,country,street,phone,company,job,department,status,"
           "comment,amount,qty,score,signup_date,last_login,tags\n";
    char line[1024];
    for (qint64 i = 0; i < rows; ++i) {
        const std::string first = word(2), last = word(3), company = word(2);
        const std::string &city = cities[pick(10) < 7 ? pick(100) : pick(cities.size())];
        const char *comment = comments[pick(std::size(comments))];
        std::string quoted_comment = "\"";
        for (const char *c = comment; *c; ++c)
            quoted_comment += *c == '"' ? std::string("\"\"") : std::string(1, *c);
        quoted_comment += '"';
        const int n = std::snprintf(
            line, sizeof line,
            "%lld,%s,%s,%s.%s@%s.example,%s,%s,%s,%d %s Street,+1-555-%04d-%04d,%s Ltd,%s,%s,%s,%s,%.2f,%d,%.4f,"
            "%04d-%02d-%02d,%04d-%02d-%02d %02d:%02d:%02d,%s;%s\n",
            static_cast<long long>(i), first.c_str(), last.c_str(), first.c_str(), last.c_str(), company.c_str(),
            city.c_str(), states[pick(std::size(states))], countries[pick(std::size(countries))], int(1 + pick(999)),
            word(2).c_str(), int(pick(10000)), int(pick(10000)), company.c_str(), jobs[pick(std::size(jobs))],
            departments[pick(std::size(departments))], statuses[pick(std::size(statuses))], quoted_comment.c_str(),
            double(pick(10000000)) / 100.0, int(pick(1000)), double(pick(1000000)) / 10000.0, int(2010 + pick(15)),
            int(1 + pick(12)), int(1 + pick(28)), int(2024 + pick(2)), int(1 + pick(12)), int(1 + pick(28)),
            int(pick(24)), int(pick(60)), int(pick(60)), syllables[pick(std::size(syllables))],
            syllables[pick(std::size(syllables))]);
        buf.append(line, size_t(n));
        if (buf.size() > (1u << 22) - 2048) {
            f.write(buf.data(), qint64(buf.size()));
            buf.clear();
        }
    }
    f.write(buf.data(), qint64(buf.size()));
}

// Writes `line(i, buf)` for rows 0 .. rows - 1 after the header, in large pieces.
template <typename Line>
inline void write_csv(const QString &path, const char *header, qint64 rows, Line line)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    std::string buf = header;
    for (qint64 i = 0; i < rows; ++i) {
        line(i, buf);
        if (buf.size() > (1u << 22)) {
            f.write(buf.data(), qint64(buf.size()));
            buf.clear();
        }
    }
    if (f.write(buf.data(), qint64(buf.size())) != qint64(buf.size()) || !f.flush())
        qFatal("cannot write %s", qPrintable(path));
}

// The customers of generate_orders_csv: each once, with a segment and a credit limit.
inline void generate_customers_csv(const QString &path, int customers)
{
    static const char *const segments[] = {"retail", "wholesale", "online", "partner"};
    std::mt19937_64 rng(11);
    write_csv(path, "customer,segment,credit\n", customers, [&](qint64 i, std::string &buf) {
        char line[96];
        const int n = std::snprintf(line, sizeof line, "customer_%lld,%s,%.2f\n", static_cast<long long>(i),
                                    segments[rng() % 4], double(rng() % 1000000) / 100.0);
        buf.append(line, size_t(n));
    });
}

// Payments of the orders of generate_orders_csv by their id: some orders have none, some
// several, some payments name no order of the file.
inline void generate_payments_csv(const QString &path, qint64 payments, qint64 orders)
{
    static const char *const methods[] = {"card", "transfer", "cash", "voucher"};
    std::mt19937_64 rng(13);
    const quint64 ids = quint64(std::max<qint64>(1, orders + orders / 10));
    write_csv(path, "order_id,amount,method\n", payments, [&](qint64, std::string &buf) {
        char line[96];
        const int n = std::snprintf(line, sizeof line, "%llu,%.2f,%s\n", static_cast<unsigned long long>(rng() % ids),
                                    double(rng() % 100000) / 100.0, methods[rng() % 4]);
        buf.append(line, size_t(n));
    });
}

// Text columns for text filters and text sorts: `kind` of 8 texts, `code` different on every
// row, `label` of 30-60 characters with rows / 2 distinct values, and a number.
inline void generate_texts_csv(const QString &path, qint64 rows)
{
    static const char *const kinds[] = {"apple", "banana", "cherry", "damson", "elderberry", "fig", "grape", "hawthorn"};
    static const char *const syllables[] = {"al", "ber", "cas", "dor", "el", "fen", "gar", "hol", "ist", "jun",
                                            "kel", "lan", "mor", "nor", "ost", "pel", "quin", "ros", "sel", "tor"};
    std::mt19937_64 rng(17);
    const quint64 labels = quint64(std::max<qint64>(1, rows / 2));
    write_csv(path, "id,kind,code,label,value\n", rows, [&](qint64 i, std::string &buf) {
        // A label is a function of its number, so that equal numbers make equal texts.
        const quint64 l = rng() % labels;
        std::mt19937_64 lr(l * 0x9E3779B97F4A7C15ULL + 1);
        std::string label;
        const size_t length = 28 + size_t(lr() % 23); // 30-60 with the number
        while (label.size() < length)
            label += syllables[lr() % 20];
        label.resize(length);
        label += "-" + std::to_string(l);
        char line[256];
        const int n = std::snprintf(line, sizeof line, "%lld,%s,K%016llx-%s,%s,%.3f\n", static_cast<long long>(i),
                                    kinds[rng() % 8], static_cast<unsigned long long>((quint64(i) + 1) * 0x9E3779B97F4A7C15ULL),
                                    syllables[rng() % 20], label.c_str(), double(rng() % 1000000) / 1000.0);
        buf.append(line, size_t(n));
    });
}

// The process's own high-water mark of resident memory (VmHWM), in kB. Unlike getrusage's
// figure it does not carry over a parent's peak into a child process.
inline qint64 peak_rss_kb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// Starts the high-water mark of resident memory again from the current size, so the mark
// read after a step is that step's peak.
inline void reset_peak_rss()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// Runs this process (and the processes it starts) on the first `cores` allowed cores.
inline void pin_to_cores(int cores)
{
#ifdef Q_OS_LINUX
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &set);
            ++taken;
        }
    }
    sched_setaffinity(0, sizeof set, &set);
#else
    Q_UNUSED(cores)
#endif
}

// Whether this process may get transparent huge pages (the kernel's THP_enabled), or -1 when
// the kernel does not say.
inline int thp_enabled()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("THP_enabled:"))
            return line.mid(12).trimmed().toInt();
    }
    return -1;
}

// Debian's interpreter carries python3-pandas; a python3 earlier on PATH may not.
inline QString python()
{
    if (QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
        return QStringLiteral("/usr/bin/python3");
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

// Runs a program to its end and returns its standard output. With `no_huge_pages` the program
// runs with transparent huge pages off from its first instruction (the setting survives exec).
inline QString run_program(const QString &program, const QStringList &args,
                           const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                           bool no_huge_pages = false)
{
    QProcess p;
    p.setProcessEnvironment(env);
#ifdef Q_OS_LINUX
    if (no_huge_pages)
        p.setChildProcessModifier([] { prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); });
#else
    Q_UNUSED(no_huge_pages)
#endif
    p.start(program, args);
    const bool finished = p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    if (!finished) {
        // What it printed before failing still counts.
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(QFileInfo(program).fileName()), p.readAllStandardError().right(2000).constData());
        return out.isEmpty() ? QString() : out;
    }
    return out;
}

// Runs a pandas script and returns its standard output; empty on failure.
inline QString run_pandas_output(const char *script, const QStringList &args, bool no_huge_pages = false)
{
    return run_program(python(), QStringList{QStringLiteral("-c"), QString::fromLatin1(script)} + args,
                       QProcessEnvironment::systemEnvironment(), no_huge_pages);
}

// Runs a pandas script and returns the fields of its "RESULT ..." line; empty on failure.
inline QStringList run_pandas_script(const char *script, const QStringList &args)
{
    const QString out = run_pandas_output(script, args);
    const qsizetype at = out.indexOf(QLatin1String("RESULT "));
    if (at < 0)
        return {};
    return out.mid(at + 7).trimmed().split(QLatin1Char(' '));
}

} // namespace bench
