#pragma once

#include "app/foundation/alertbox.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>

class Logger;

// The process-wide Cloud Worker manager: the cloud regions, their Cloud Workers and every worker
// lifecycle action. One instance, workerfleet_glbl(). GUI thread only.
//
// This build knows no cloud regions yet: the refresh has nothing to read and the shutdown
// clean-up has no worker to visit.
class CloudAppManager
{
public:
    CloudAppManager();
    CloudAppManager(const CloudAppManager &) = delete;
    CloudAppManager &operator=(const CloudAppManager &) = delete;

    // Keeps the window; the manager's questions and warnings are modal to it from then on.
    void set_main_win(QMainWindow *main_win);
    // Starts the background refresh of the regions and their Cloud Workers and returns at once.
    void refresh_primary_regions_and_their_nodes();
    // Ends the processes this client started on every ready Cloud Worker of every region; the
    // workers keep running. Never fails for a single worker.
    void clean_up_workers_for_all_regions();

    Logger &logger;
    QPointer<QMainWindow> mainframe;
    std::unique_ptr<MsgBox> alertbox;
};

CloudAppManager &workerfleet_glbl();
