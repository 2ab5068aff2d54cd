# --- a Dask cluster of this machine --------------------------------------------------------------
# Any local user can reach a port on loopback: the cluster of this machine speaks TLS only, with a
# certificate and key made for it alone, and its scheduler, nannies and workers take a connection
# only from a peer that shows them. Every scheduler and worker of this Dask starts an HTTP server;
# theirs listen on loopback and serve nothing.


def local_cluster(workers=None, memory_limit=None, local_directory=None):
    """A cluster of `workers` processes of one thread each (one a core when none) on loopback,
    of `memory_limit` each ("auto" when none: the machine's memory shared among them). Its
    `security` holds the credentials every client of it needs.

    Its scheduler, nannies and workers keep their files (the rows the workers spill among them)
    in `local_directory`, a folder of this user alone, made when missing; when none, in a private
    temporary folder of its own that goes with the cluster (`scratch`). Dask's own place,
    <temp>/dask-worker-space (or -<uid> when that is taken), has a name anyone can guess: another
    user who made it first could put modules there that the workers import."""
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
    # Dask gives its workers a fixed malloc trim threshold, which also fixes glibc's mmap threshold
    # at 128 KB: every column a step makes is then mapped and unmapped afresh, and steps ran a
    # third slower in a worker than in the client. The workers keep glibc's own thresholds, and
    # give freed memory back themselves (give_back_freed) as their memory fills.
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    dask.config.set({"distributed.nanny.pre-spawn-environ": environ})
    count = int(workers or os.cpu_count() or 1)
    limit = memory_limit or "auto"
    if str(limit).strip().lower() == "auto":
        limit = parse_memory_limit("auto", 1, count, logger=logging.getLogger("distributed.deploy.local"))
    scratch = None
    if local_directory is None:
        import tempfile
        scratch = tempfile.TemporaryDirectory(prefix="zlv-dask-", ignore_cleanup_errors=True)
        local_directory = scratch.name
    else:
        local_directory = os.path.abspath(local_directory)
        os.makedirs(local_directory, mode=0o700, exist_ok=True)
    _require_private(local_directory)
    security = Security.temporary()
    quiet = {"host": "127.0.0.1", "protocol": "tls://", "security": security, "dashboard": False,
             "dashboard_address": "127.0.0.1:0"}
    scheduler = {"cls": Scheduler, "options": dict(quiet)}
    if _takes_local_directory(Scheduler):
        scheduler["options"]["local_directory"] = local_directory
    # The worker processes also take the folder for Dask's other files (temporary-directory) and
    # for their own temporary files.
    worker = {"cls": Nanny, "options": dict(quiet, nthreads=1, memory_limit=limit, silence_logs=logging.WARN,
                                            local_directory=local_directory,
                                            config={"temporary-directory": local_directory},
                                            env={"TMPDIR": local_directory})}
    cluster = SpecCluster(scheduler=scheduler, workers={i: worker for i in range(count)}, worker=worker,
                          security=security, silence_logs=logging.WARN)
    cluster.zlv_scratch = scratch
    return cluster


def end_cluster(cluster):
    """Closes a cluster of local_cluster() and removes its own temporary folder."""
    try:
        cluster.close()
    finally:
        scratch = getattr(cluster, "zlv_scratch", None)
        if scratch is not None:
            scratch.cleanup()


def _require_private(folder):
    """Raises unless `folder` is a folder (not a link) of this user that no one else may enter."""
    import os
    import stat
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o077:
        raise PermissionError("The Dask cluster's folder %s is not this user's alone." % folder)


def _takes_local_directory(server_class):
    """Whether this Dask's scheduler takes a local directory (later versions do; 2022.12 keeps
    no files of its own)."""
    import inspect
    for cls in server_class.__mro__:
        init = cls.__dict__.get("__init__")
        if init is not None and "local_directory" in inspect.signature(init).parameters:
            return True
    return False


class _GiveBackFreed:
    """A Dask worker plugin: while the worker's memory is above `share` of its limit, it hands the
    memory freed inside its process back to the system. Kept, that memory counts as used, and a
    worker that spills or pauses on it never gets below its thresholds again."""

    name = "zlv-give-back-freed"

    def __init__(self, share=0.5):
        self.share = share
        self._callback = None

    def setup(self, worker):
        import ctypes
        import ctypes.util

        import dask
        from dask.utils import parse_timedelta
        from tornado.ioloop import PeriodicCallback
        limit = getattr(getattr(worker, "memory_manager", None), "memory_limit", None)
        try:
            trim = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6").malloc_trim
        except (OSError, AttributeError):
            return
        if not limit:
            return
        at = int(limit * self.share)

        def check():
            if worker.monitor.get_process_memory() > at:
                trim(0)
        # As often as the worker's own memory checks.
        interval = dask.config.get("distributed.worker.memory.monitor-interval", "100ms")
        self._callback = PeriodicCallback(check, parse_timedelta(interval, default="ms") * 1000)
        self._callback.start()

    def teardown(self, worker):
        if self._callback is not None:
            self._callback.stop()


def give_back_freed(client):
    """Has every worker of the client's cluster, present and to come, give freed memory back to
    the system as its memory fills (the cluster of this machine keeps glibc's thresholds)."""
    client.register_worker_plugin(_GiveBackFreed(), name=_GiveBackFreed.name)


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
