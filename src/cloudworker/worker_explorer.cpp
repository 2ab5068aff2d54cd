// The explorer's requests on a Cloud Worker: folder listings in pages.

#include "workerservice.h"

#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/base/core_def.h"

#include <QElapsedTimer>
#include <QUuid>

#include <algorithm>

struct WorkerService::Listing
{
    QString prefix;
    QList<ObjectStorageMeta> entries;
    QElapsedTimer age;
};

// Listings kept at once, and how long one waits for its next page.
constexpr qsizetype KEPT_LISTINGS = 16;
constexpr qint64 LISTING_LIFETIME_MSEC = 10 * 60 * 1000;

QJsonObject WorkerService::_list_folder_page(const GetObjectStorageMetaRequest &request)
{
    // A token is "<listing id>:<offset>" (a bare offset lists the folder again from there).
    const int max_size = std::max(1, request.max_size);
    const QString token = request.starting_token.value_or(QString());
    const qsizetype colon = token.lastIndexOf(QLatin1Char(':'));
    const QString listing_id = colon < 0 ? QString() : token.left(colon);
    bool numeric = true;
    const qsizetype start = token.isEmpty() ? 0 : token.mid(colon + 1).toLongLong(&numeric);
    if (!numeric || start < 0)
        return OPResultResponse(OPResult::fail(QStringLiteral("The listing's continuation token is not valid."))).to_json();

    std::shared_ptr<Listing> listing;
    if (!listing_id.isEmpty()) {
        QMutexLocker lock(&_listings_mutex);
        listing = _listings.value(listing_id);
        if (listing && listing->prefix != request.prefix)
            listing.reset();
    }
    QString id = listing_id;
    if (!listing) {
        // A first page, or one whose listing was dropped: the folder is listed now.
        listing = std::make_shared<Listing>();
        listing->prefix = request.prefix;
        listing->entries = _list_folder(request);
        id = QUuid::createUuid().toString(QUuid::Id128);
    }
    GetObjectStorageMetaPageResponse answer;
    answer.op_result = OPResult::ok();
    const QList<ObjectStorageMeta> &all = listing->entries;
    for (qsizetype index = start; index < all.size() && answer.meta_list.size() < max_size; ++index)
        answer.meta_list << all.at(index);
    const qsizetype next = start + answer.meta_list.size();

    QMutexLocker lock(&_listings_mutex);
    if (next < all.size()) {
        answer.next_token = id + QLatin1Char(':') + QString::number(next);
        listing->age.start();
        _listings.removeIf([](const auto &entry) { return entry.value()->age.hasExpired(LISTING_LIFETIME_MSEC); });
        while (_listings.size() >= KEPT_LISTINGS && !_listings.contains(id)) {
            const auto oldest = std::max_element(_listings.cbegin(), _listings.cend(), [](const auto &a, const auto &b) {
                return a->age.elapsed() < b->age.elapsed();
            });
            _listings.erase(oldest);
        }
        _listings.insert(id, listing);
    } else {
        // The last page: the listing is done with.
        _listings.remove(id);
    }
    return answer.to_json();
}
