// Text columns as integer codes, for work that only needs to tell texts apart and order them.

#include "dataframe.h"
#include "dataframe_p.h"

#include <bit>
#include <mutex>
#include <unordered_map>

namespace zlv_detail {

// Called by find() before an insertion would fill more than half the slots, so a probe always
// reaches an empty slot and ends. Sizes stay powers of two, as the wrap-around mask needs.
void NumberMap::grow()
{
    std::vector<Slot> old = std::move(_slots);
    // Roomy from the start: a few distinct values then rarely share a slot.
    _slots.assign(old.empty() ? 256 : old.size() * 2, Slot{});
    // Keeps the top bits of the hash as the index: 256 slots give a shift of 56 and indexes 0 to
    // 255.
    _shift = 64 - std::countr_zero(_slots.size());
    for (const Slot &s : old) {
        if (s.number == NONE)
            continue;
        size_t i = slot_of(s.key);
        // The old keys are all distinct, so a free slot is enough and no key is compared.
        while (_slots[i].number != NONE)
            i = (i + 1) & (_slots.size() - 1);
        _slots[i] = s;
    }
}

// One lock for the codes of all columns. text_codes holds it for a whole build, so a second caller
// waits and then finds the finished codes.
static std::mutex codes_mutex;

std::shared_ptr<const TextCodes> kept_text_codes(const ColumnData &data)
{
    std::lock_guard lock(codes_mutex);
    return data.codes;
}

std::shared_ptr<const TextCodes> text_codes(const ColumnData &data)
{
    std::lock_guard lock(codes_mutex);
    if (data.codes)
        return data.codes;
    if (data.dtype != DType::Object)
        throw ZLVError(QStringLiteral("Only text columns have text codes."));
    // Covers the whole storage, not one column's slice of it, so callers apply their column's
    // offset to the codes too.
    const qsizetype rows = data.length;
    constexpr qsizetype CHUNK = qsizetype(1) << 16;
    const int chunks = int((rows + CHUNK - 1) / CHUNK);
    auto out = std::make_shared<ColumnData>();
    out->dtype = DType::Int32;
    out->grow(rows);
    qint32 *code = out->mutable_values<qint32>();
    // Each chunk numbers its texts in the order it meets them; the numbers are then mapped to
    // positions in the sorted list of all of them.
    std::vector<std::vector<std::string_view>> local(static_cast<size_t>(chunks));
    parallel_for(chunks, [&](int ci) {
        std::unordered_map<std::string_view, qint32> seen;
        NumberMap short_seen;
        std::vector<std::string_view> &found = local[size_t(ci)];
        const qsizetype end = std::min(rows, qsizetype(ci + 1) * CHUNK);
        for (qsizetype r = qsizetype(ci) * CHUNK; r < end; ++r) {
            if (!data.is_valid(r)) {
                // The second pass leaves negative codes alone, so -1 never indexes to_global.
                code[r] = -1;
                continue;
            }
            // Must stay a reference: the view of a short text points into the cell itself, and a
            // copy would leave the views in found dangling.
            const quint64 &ref = data.str_ref[size_t(r)];
            // Short texts are their own reference: equal texts, equal numbers.
            if (ref >> 63) {
                const quint32 slot = short_seen.find(ref, quint32(found.size()));
                if (slot == found.size())
                    found.push_back(ColumnData::text_view(ref));
                code[r] = qint32(slot);
                continue;
            }
            const std::string_view text = ColumnData::text_view(ref);
            auto [it, added] = seen.try_emplace(text, qint32(found.size()));
            if (added)
                found.push_back(text);
            code[r] = it->second;
        }
    });
    std::vector<std::string_view> all;
    for (const auto &found : local)
        all.insert(all.end(), found.begin(), found.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    if (all.size() > size_t(std::numeric_limits<qint32>::max()))
        throw ZLVError(QStringLiteral("The column has too many different values."));
    // If chunk 0 met "b", "a" and chunk 1 met "c", "a", the sorted list is a, b, c and their
    // to_global tables are {1, 0} and {2, 0}.
    parallel_for(chunks, [&](int ci) {
        std::vector<qint32> to_global(local[size_t(ci)].size());
        for (size_t i = 0; i < to_global.size(); ++i)
            to_global[i] = qint32(std::lower_bound(all.begin(), all.end(), local[size_t(ci)][i]) - all.begin());
        const qsizetype end = std::min(rows, qsizetype(ci + 1) * CHUNK);
        for (qsizetype r = qsizetype(ci) * CHUNK; r < end; ++r) {
            if (code[r] >= 0)
                code[r] = to_global[size_t(code[r])];
        }
    });
    if (data.nulls > 0) {
        out->valid.resize(size_t(rows));
        std::vector<qsizetype> missing(static_cast<size_t>(chunks), 0);
        parallel_for(chunks, [&](int ci) {
            const qsizetype end = std::min(rows, qsizetype(ci + 1) * CHUNK);
            for (qsizetype r = qsizetype(ci) * CHUNK; r < end; ++r) {
                const bool present = data.is_valid(r);
                out->valid[size_t(r)] = quint8(present);
                // Each chunk counts its own missing rows, so threads share no counter; the sums
                // are added afterwards.
                missing[size_t(ci)] += !present;
            }
        });
        for (qsizetype m : missing)
            out->nulls += m;
    }
    auto result = std::make_shared<TextCodes>();
    // Copies the texts, so the values do not depend on the column's blocks.
    result->values.assign(all.begin(), all.end());
    result->codes = std::move(out);
    // Stored last: a build that throws leaves no codes behind, and the next call starts afresh.
    data.codes = result;
    return result;
}

} // namespace zlv_detail
