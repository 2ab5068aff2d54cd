// Launches, stops and starts a Cloud Worker of this computer through the client's own engine, for
// trying the worksheet's Cloud Worker commands by hand (not a test):
//   local_worker_ctl launch <name> | stop <instance id> | start <instance id> | list
#include "zelvorantcore/cloud/container_helper.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    ContainerHelper::set_worker_program(QStringLiteral(ZLV_WORKER_PATH));
    ContainerHelper helper;
    try {
        if (args.value(0) == QLatin1String("launch") && args.size() == 2) {
            const LocalWorker worker = helper.launch_worker(args.at(1));
            std::printf("%s\n", qPrintable(worker.instance_id));
        } else if (args.value(0) == QLatin1String("stop") && args.size() == 2) {
            helper.stop_worker(args.at(1));
        } else if (args.value(0) == QLatin1String("start") && args.size() == 2) {
            helper.start_worker(args.at(1));
        } else if (args.value(0) == QLatin1String("list")) {
            for (const LocalWorker &worker : helper.list_workers())
                std::printf("%s %s %s %u\n", qPrintable(worker.instance_id), qPrintable(worker.name),
                            worker.running ? "running" : "stopped", unsigned(worker.port));
        } else {
            std::fprintf(stderr, "usage: local_worker_ctl launch <name> | stop <id> | start <id> | list\n");
            return 2;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
