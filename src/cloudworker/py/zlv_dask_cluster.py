# The Cloud Worker's own Dask cluster on loopback, kept for every DASK run of the worker:
# python3 zlv_dask_cluster.py FOLDER WORKERS MEMORY_LIMIT (WORKERS 0: one a core; MEMORY_LIMIT
# empty: Dask's own). Writes FOLDER/address with the scheduler's address once its workers have
# joined, then serves until the worker goes. Its worker processes are its children, in its process
# group: the worker ends all of it by ending that group.
import os
import sys
import time


def main():
    folder, workers, memory_limit = sys.argv[1], int(sys.argv[2] or 0), sys.argv[3]
    parent = os.getppid()
    import dask
    from dask.distributed import Client, LocalCluster
    # A Dask worker keeps an hour of its profiler's stack samples, tens of KB a second with the
    # steps' row-wise functions: workers of a small memory limit paused on that alone.
    dask.config.set({"distributed.worker.profile.enabled": False})
    n_workers = workers or os.cpu_count() or 1
    cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1, memory_limit=memory_limit or "auto",
                           host="127.0.0.1", dashboard_address=None, processes=True)
    client = Client(cluster)
    client.wait_for_workers(n_workers, timeout=120)
    client.close()
    with open(os.path.join(folder, "address.tmp"), "w", encoding="utf-8") as f:
        f.write(cluster.scheduler_address)
    os.replace(os.path.join(folder, "address.tmp"), os.path.join(folder, "address"))
    sys.stdout.flush()
    # The worker ends the group; a worker that vanished without doing so leaves this process to
    # another parent.
    while os.getppid() == parent:
        time.sleep(0.5)
    cluster.close()


if __name__ == "__main__":
    main()
