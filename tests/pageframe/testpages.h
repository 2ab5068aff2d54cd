#pragma once

#include "pageframe/tab.h"

#include "../testsupport/testmainwin.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QLabel>
#include <QStringList>

#include <functional>
#include <memory>

// Lets deferred deletions (a page's Qt objects) happen.
inline void flush_deletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A page kind whose actions come from a table given to it; records its hooks and handlers.
class SamplePage : public Tab
{
    Q_OBJECT

public:
    using ActionTable = std::function<void(SamplePage &)>;

    SamplePage(int tab_id, const QString &tab_name, ActionTable table = {}, TabState state = TabState::READY) :
        Tab(tab_id, tab_name, QString(), state), _table(std::move(table))
    {
        hook_calls << QStringLiteral("constructor");
    }

    bool open(const QVariantMap &) override { return true; }

    // A handler that counts its calls under name.
    std::function<void()> counter(const QString &name)
    {
        return [this, name] { ++triggers[name]; };
    }

    QStringList hook_calls;
    QHash<QString, int> triggers;
    QLabel *content = nullptr;

protected:
    void _create_widgets() override
    {
        hook_calls << QStringLiteral("_create_widgets");
        content = new QLabel(QStringLiteral("Page %1").arg(tab_id), tab_widget);
    }
    void _create_actions() override
    {
        hook_calls << QStringLiteral("_create_actions");
        if (_table)
            _table(*this);
    }

private:
    ActionTable _table;
};

inline std::unique_ptr<SamplePage> make_page(int tab_id, SamplePage::ActionTable table = {},
                                             const QString &tab_name = QStringLiteral("page"))
{
    return Tab::create<SamplePage>(tab_id, tab_name, std::move(table));
}
