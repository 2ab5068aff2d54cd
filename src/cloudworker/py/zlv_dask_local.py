# --- a Dask cluster of this machine --------------------------------------------------------------
# Any local user can reach a port on loopback: the cluster of this machine speaks TLS only, with a
# certificate and key made for it alone, and its scheduler, nannies and workers take a connection
# only from a peer that shows them. Every scheduler and worker of this Dask starts an HTTP server;
# theirs listen on loopback and serve nothing.


def local_cluster(workers=None, memory_limit=None):
    """A cluster of `workers` processes of one thread each (one a core when none) on loopback,
    of `memory_limit` each ("auto" when none: the machine's memory shared among them). Its
    `security` holds the credentials every client of it needs."""
    import logging
    import os

    import dask
    from distributed import Nanny, Scheduler, SpecCluster
    from distributed.security import Security
    from distributed.worker_memory import parse_memory_limit

    # A Dask worker keeps an hour of its profiler's stack samples, tens of KB a second with the
    # steps' row-wise functions: workers of a small memory limit paused on that alone. The config
    # goes to the workers' processes with them.
    dask.config.set({"distributed.worker.profile.enabled": False,
                     "distributed.scheduler.http.routes": [],
                     "distributed.worker.http.routes": []})
    # The nanny's malloc trim threshold stays, though steps run about a third slower in a worker
    # for it: without it freed memory stayed with the workers, and on a file larger than their
    # memory they paused for good.
    count = int(workers or os.cpu_count() or 1)
    limit = memory_limit or "auto"
    if str(limit).strip().lower() == "auto":
        limit = parse_memory_limit("auto", 1, count, logger=logging.getLogger("distributed.deploy.local"))
    security = Security.temporary()
    quiet = {"host": "127.0.0.1", "protocol": "tls://", "security": security, "dashboard": False,
             "dashboard_address": "127.0.0.1:0"}
    scheduler = {"cls": Scheduler, "options": dict(quiet)}
    worker = {"cls": Nanny, "options": dict(quiet, nthreads=1, memory_limit=limit, silence_logs=logging.WARN)}
    return SpecCluster(scheduler=scheduler, workers={i: worker for i in range(count)}, worker=worker,
                       security=security, silence_logs=logging.WARN)


def write_credentials(security, folder):
    """Writes the cluster's certificate and key into `folder` (cluster.crt, cluster.key), for
    the user alone."""
    import os
    for name, text in (("cluster.crt", security.tls_ca_file), ("cluster.key", security.tls_client_key)):
        fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(text)


def credentials_of(folder):
    """The Security of a client of the cluster whose credentials are in `folder`."""
    import os
    from distributed.security import Security
    certificate = os.path.join(folder, "cluster.crt")
    key = os.path.join(folder, "cluster.key")
    return Security(require_encryption=True, tls_ca_file=certificate, tls_client_cert=certificate,
                    tls_client_key=key)
