// Runs a fuzz target without libFuzzer: its seed corpus, then a fixed number of inputs made
// from the seeds by small random edits, the same ones on every run (a seeded generator).
// A failure that is not the reader's own error, or an input that takes longer than the time
// limit, is saved as "finding-<target>-<n>" in the working folder and fails the run.
//
// A crash saves the input as "finding-<target>-crash". The memory is limited (--max-memory-mb),
// so that a reader that sizes its memory from the input fails instead of taking the machine's.
//
//   fuzz_<target> [--runs N] [--seed S] [--timeout SECONDS] [--max-memory-mb MB] CORPUS_FOLDER_OR_FILE...

#include "fuzz_support.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Applied only to edited inputs; seeds from the corpus run at their full size.
constexpr qsizetype MAX_INPUT_BYTES = 256 * 1024;

// The input being run, for the signal handlers.
const char *g_current = nullptr;
size_t g_current_size = 0;
// Filled in by main before the handlers are installed, so that a handler has a finished path and
// need not build a string.
char g_hang_path[256] = "finding-hang";
char g_crash_path[256] = "finding-crash";

// Runs inside signal handlers, where the heap or a lock may be in any state, so it keeps to open,
// write and close and allocates nothing. Descriptor 2 is standard error.
void save_current(const char *path, const char *message, size_t message_size)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, g_current, g_current_size);
        ::close(fd);
    }
    [[maybe_unused]] const ssize_t said = ::write(2, message, message_size);
}

// Leaves by _exit, without running destructors or exit handlers while the reader is stopped
// midway. Status 2 tells a hang from the status 1 of other findings.
void on_time_out(int)
{
    static const char message[] = "fuzz: an input ran past the time limit; saved as finding-<target>-hang\n";
    save_current(g_hang_path, message, sizeof message - 1);
    ::_exit(2);
}

void on_crash(int signal)
{
    static const char message[] = "fuzz: an input crashed the reader; saved as finding-<target>-crash\n";
    save_current(g_crash_path, message, sizeof message - 1);
    // With the default action back in place, raising the signal again ends the process by that
    // same signal, so the caller still sees a crash.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

const char *const TOKENS[] = {
    "\"", "'", "(", ")", "[", "]", "<", ">", ",", ";", "\n", "\r\n", "\t", "\\", "%1", "col[",
    "-1", "0", "1e308", "-9223372036854775809", "18446744073709551616", "1048577", "16385",
    "XFD1048577", "A0", "null", "true", "{", "}", ":", "\"\":", "&#0;", "<![CDATA[", "r=\"",
    "t=\"s\"", "t=\"d\"", "<f>", "</c>", "<v>", "@@ ", "\xef\xbb\xbf", "\xff\xfe", "" /* NUL */,
};

// Makes the edited inputs. The same seed number and the same corpus give the same sequence,
// because every choice is drawn from one generator in a fixed order; an added or removed draw
// changes all inputs after it. The seeds are held by reference, so the vector must outlive this
// object and stay unchanged.
class Mutator
{
public:
    Mutator(quint64 seed, const std::vector<QByteArray> &seeds) : m_random(seed), m_seeds(seeds) {}

    // Starts from a fresh copy of a seed each time and makes one to four edits, so edits do not
    // pile up from one input to the next.
    QByteArray next()
    {
        QByteArray data = m_seeds.empty() ? QByteArray() : m_seeds[pick(m_seeds.size())];
        const int edits = 1 + int(pick(4));
        for (int i = 0; i < edits; ++i)
            edit(data);
        if (data.size() > MAX_INPUT_BYTES)
            data.truncate(MAX_INPUT_BYTES);
        return data;
    }

private:
    // A number from 0 to n - 1, or 0 without a draw when n is 0. Plain modulo is used because the
    // results of the standard distributions may differ between libraries.
    size_t pick(size_t n) { return n ? size_t(m_random() % n) : 0; }

    void edit(QByteArray &data)
    {
        const qsizetype size = data.size();
        // Runs from 0 to size inclusive, so an insertion can also append. Cases that need an
        // existing byte use at % size after checking for empty data: with size 5, an at of 5 means
        // byte 0.
        const qsizetype at = qsizetype(pick(size_t(size) + 1));
        switch (pick(8)) {
        case 0: // flip a bit
            if (size)
                data[at % size] = char(data[at % size] ^ (1 << pick(8)));
            break;
        case 1: // a random byte
            if (size)
                data[at % size] = char(pick(256));
            break;
        case 2: // cut a piece out
            data.remove(at, qsizetype(1 + pick(16)));
            break;
        case 3: { // a piece of this or another seed put in
            const QByteArray &from = m_seeds.empty() ? data : m_seeds[pick(m_seeds.size())];
            if (from.isEmpty())
                break;
            const qsizetype start = qsizetype(pick(size_t(from.size())));
            data.insert(at, from.mid(start, qsizetype(1 + pick(64))));
            break;
        }
        case 4: { // a number made extreme
            // Looks for one random digit from at onwards and replaces the digits from there on,
            // not the whole number. In "row12345" with digit 3 and at 0, "345" becomes
            // "4294967296", giving "row124294967296". If the digit does not occur, the data stays
            // as it is.
            qsizetype digit = data.indexOf(QByteArray::number(qlonglong(pick(10))), at);
            if (digit < 0)
                break;
            qsizetype end = digit;
            while (end < data.size() && data[end] >= '0' && data[end] <= '9')
                ++end;
            static const char *const numbers[] = {"0", "-1", "4294967296", "9223372036854775808",
                                                  "99999999999999999999999", "1048577", "16385", "1e999"};
            data.replace(digit, end - digit, numbers[pick(std::size(numbers))]);
            break;
        }
        case 5: { // a piece repeated, for nesting and long runs
            if (!size)
                break;
            const QByteArray piece = data.mid(at % size, qsizetype(1 + pick(8)));
            // The copies go in ahead of the original piece: "<f>" repeated 2 times leaves three in
            // a row. One such edit adds at most 8 * 512 = 4096 bytes.
            data.insert(at % size, piece.repeated(qsizetype(1 + pick(512))));
            break;
        }
        case 6: // cut short
            // An at of 0 leaves an empty input, which the targets must also cope with.
            data.truncate(at);
            break;
        default: { // a token of the formats
            const char *token = TOKENS[pick(std::size(TOKENS))];
            data.insert(at, *token ? QByteArray(token) : QByteArray(1, '\0'));
            break;
        }
        }
    }

    std::mt19937_64 m_random;
    const std::vector<QByteArray> &m_seeds;
};

// Returns true when the target comes back normally. Targets catch ZLVError themselves, so any
// exception arriving here is a finding, including the std::bad_alloc of an allocation refused
// under the memory limit.
bool run_one(const QByteArray &input, const QString &target, int index)
{
    // Set before the call, since a handler may need them at any moment during it; they point into
    // input, which outlives the call.
    g_current = input.constData();
    g_current_size = size_t(input.size());
    try {
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fuzz: input %d ended in an exception the reader did not turn into an error: %s\n",
                     index, e.what());
    } catch (...) {
        std::fprintf(stderr, "fuzz: input %d ended in an unknown exception\n", index);
    }
    const QString path = QStringLiteral("finding-%1-%2").arg(target, QString::number(index));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(input);
    std::fprintf(stderr, "fuzz: saved as %s\n", qPrintable(QFileInfo(path).absoluteFilePath()));
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    const QString target = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    long runs = 0;
    quint64 seed = 1;
    // Seconds for each input, as every alarm call replaces the one before; 0 arms no alarm and so
    // sets no limit.
    unsigned timeout = 60;
    long max_memory_mb = 4096;
    std::vector<QByteArray> seeds;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--runs") && i + 1 < argc) {
            runs = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == QLatin1String("--seed") && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == QLatin1String("--max-memory-mb") && i + 1 < argc) {
            max_memory_mb = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == QLatin1String("--timeout") && i + 1 < argc) {
            timeout = unsigned(std::strtoul(argv[++i], nullptr, 10));
        } else {
            // Anything not matched above is taken as a path, even an option that comes last
            // without its value.
            const QFileInfo info(arg);
            QStringList files;
            if (info.isDir()) {
                // Sorted by name because the order of the seeds decides their index and which one
                // a draw picks. Subfolders are not entered.
                for (const QFileInfo &entry : QDir(arg).entryInfoList(QDir::Files, QDir::Name))
                    files << entry.filePath();
            } else {
                files << arg;
            }
            for (const QString &path : files) {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly)) {
                    std::fprintf(stderr, "fuzz: cannot read %s\n", qPrintable(path));
                    return 1;
                }
                seeds.push_back(file.readAll());
            }
        }
    }
    if (seeds.empty()) {
        std::fprintf(stderr, "fuzz: no seed inputs given\n");
        return 1;
    }
    std::snprintf(g_hang_path, sizeof g_hang_path, "finding-%s-hang", qPrintable(target));
    std::snprintf(g_crash_path, sizeof g_crash_path, "finding-%s-crash", qPrintable(target));
    std::signal(SIGALRM, on_time_out);
    for (const int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL})
        std::signal(signal, on_crash);
    if (max_memory_mb > 0) {
        // Megabytes to bytes: 4096 << 20 is 4294967296. The limit covers the whole address space
        // of the process, not just the heap; zero or a negative number leaves it unset.
        const rlim_t bytes = rlim_t(max_memory_mb) << 20;
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_AS, &limit);
    }

    int index = 0;
    bool ok = true;
    for (const QByteArray &input : seeds) {
        ::alarm(timeout);
        // run_one stands first so that the remaining inputs still run after a finding. The index
        // carries on into the edited inputs: with three seeds, the first edited one is number 3.
        ok = run_one(input, target, index++) && ok;
    }
    Mutator mutator(seed, seeds);
    for (long i = 0; i < runs; ++i) {
        const QByteArray input = mutator.next();
        ::alarm(timeout);
        ok = run_one(input, target, index++) && ok;
    }
    ::alarm(0);
    std::printf("%s: %d inputs, %s\n", qPrintable(target), index, ok ? "no findings" : "FINDINGS");
    return ok ? 0 : 1;
}
