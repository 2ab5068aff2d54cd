#pragma once

// Worksheet pages as the tests of a page on a worker open, read and close them.
#include "recipe_steps.h"
#include "testmainwin.h"

#include "worksheet/sheetrules.h"
#include "worksheet/sheetpage.h"
#include "worksheet/workerlink.h"

#include <QCoreApplication>
#include <QTest>

#include <functional>
#include <memory>

// The type names of a recipe past its load steps.
inline QStringList recipe_types(const StepList &steps)
{
    return step_types(sheetrules::without_load_steps(steps));
}

// A page shown in the test window, beating every 100 ms, once `loaded` holds.
inline std::unique_ptr<WSTab> open_sheet_page(int id, const QString &name, const ConnConfPtr &conn_conf,
                                              const std::shared_ptr<CloudNode> &node, const StepList &initial_steps,
                                              EngConfPtr eng_conf, SamplingSettingsPtr settings,
                                              const std::function<bool(const WSTab &)> &loaded)
{
    auto page = Tab::create<WSTab>(id, name, conn_conf, node, eng_conf, settings);
    page->worker_link().heart_beat_interval_msec = 100;
    test_win().tab_holder->addTab(page->tab_widget, page->tab_name());
    page->is_hidden_tab = false;
    QVariantMap open_dict;
    if (!initial_steps.isEmpty())
        open_dict.insert(QStringLiteral("initial_steps"), QVariant::fromValue(initial_steps));
    page->open(open_dict);
    if (!QTest::qWaitFor([&] { return loaded(*page); }, 30000))
        qFatal("the page did not load");
    return page;
}

// Deletes the page as the page manager does, after its clean-up job and every job it owns ended.
inline void close_sheet_page(std::unique_ptr<WSTab> &page)
{
    if (!page)
        return;
    page->set_state(TabState::DELETED);
    page->delete_page();
    if (!QTest::qWaitFor([&] { return !page->clean_up_thread || !page->clean_up_thread->in_progress(); }, 15000))
        qWarning("the clean-up job did not end");
    for (ZLVThread *job : page->owned_threads())
        job->wait(15000);
    QCoreApplication::processEvents();
    page->remove_actions();
    page.reset();
    QCoreApplication::processEvents();
}
