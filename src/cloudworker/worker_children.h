#pragma once

// Processes a worker starts that run on after the request that started them (model builds, web
// services). They are started from one thread that lives as long as the worker, so that Linux
// ends them when the worker ends, however it ends: PR_SET_PDEATHSIG follows the thread that
// started a child, not its process. A clean exit ends them too (a QProcess ends its process
// when deleted).

class QObject;
class QProcess;

// The object on that thread: make each QProcess its child, and start it there.
QObject *lasting_children_context();

// Makes `process` lead a process group of its own (stopping it stops what it started) and die
// with the worker. Before start().
void tie_to_worker(QProcess &process);
