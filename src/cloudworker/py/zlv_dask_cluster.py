# The Cloud Worker's own Dask cluster on loopback, kept for every DASK run of the worker:
# python3 zlv_dask_cluster.py FOLDER WORKERS MEMORY_LIMIT (WORKERS 0: one a core; MEMORY_LIMIT
# empty: Dask's own), with the helpers of zlv_dask_local.py. Writes FOLDER/cluster.crt and
# FOLDER/cluster.key (its clients' credentials), then FOLDER/address with the scheduler's address
# once its workers have joined, and serves until the worker goes. It leads a process group with
# its worker processes in it: the worker ends all of it by ending that group. Its standard input
# is a pipe from the worker: when that closes, the worker is gone, and the group ends itself.
import os
import signal
import sys
import threading

from zlv_dask_local import give_back_freed, local_cluster, write_credentials


def _end_group():
    sys.stdout.flush()
    sys.stderr.flush()
    if os.getpgrp() == os.getpid():
        os.killpg(0, signal.SIGKILL)
    os._exit(1)


def _watch_parent():
    # Read to the end: the worker writes nothing.
    while os.read(0, 4096):
        pass
    _end_group()


def main():
    folder, workers, memory_limit = sys.argv[1], int(sys.argv[2] or 0), sys.argv[3]
    watch = threading.Thread(target=_watch_parent, daemon=True)
    watch.start()
    from distributed import Client
    cluster = local_cluster(workers, memory_limit)
    write_credentials(cluster.security, folder)
    client = Client(cluster)
    client.wait_for_workers(len(cluster.workers), timeout=120)
    give_back_freed(client)
    client.close()
    with open(os.path.join(folder, "address.tmp"), "w", encoding="utf-8") as f:
        f.write(cluster.scheduler_address)
    os.replace(os.path.join(folder, "address.tmp"), os.path.join(folder, "address"))
    sys.stdout.flush()
    watch.join()


if __name__ == "__main__":
    main()
