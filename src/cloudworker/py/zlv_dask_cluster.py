# The Cloud Worker's own Dask cluster on loopback, kept for every DASK run of the worker:
# python3 zlv_dask_cluster.py FOLDER WORKERS MEMORY_LIMIT (WORKERS 0: one a core; MEMORY_LIMIT
# empty: Dask's own), with the helpers of zlv_dask_local.py. Writes FOLDER/cluster.crt and
# FOLDER/cluster.key (its clients' credentials), then FOLDER/address with the scheduler's address
# once its workers have joined, and serves until the worker goes. FOLDER is the worker's alone:
# the scheduler, nannies and workers keep their files (spilled rows, each worker's folder of
# modules it may import) in FOLDER/scratch, and this process and its workers their temporary
# files. It leads a process group with
# its worker processes in it: the worker ends all of it by ending that group. Its standard input
# is a pipe from the worker: when that closes, the worker is gone, and the group ends itself.
import os
import signal
import sys
import tempfile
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
    scratch = os.path.join(folder, "scratch")
    os.mkdir(scratch, 0o700)
    os.environ["TMPDIR"] = scratch
    tempfile.tempdir = None
    from distributed import Client
    cluster = local_cluster(workers, memory_limit, scratch)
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
