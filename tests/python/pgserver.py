"""A real PostgreSQL server for the fleet's tests: Debian's `postgresql` (initdb and pg_ctl from
/usr/lib/postgresql/*/bin), on a private port, with its socket and data in a temporary directory.
PostgreSQL refuses to run as root: as root, the server runs as the user `postgres`."""

import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time


def binaries() -> str | None:
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"), key=lambda p: int(p.split("/")[4]))
    if found:
        return os.path.dirname(found[-1])
    pg_ctl = shutil.which("pg_ctl")
    return os.path.dirname(pg_ctl) if pg_ctl else None


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """`start()` makes a cluster and starts it; `dsn(user, dbname)`; `stop()` removes it all."""

    def __init__(self):
        self.bin = binaries()
        if self.bin is None:
            raise FileNotFoundError("PostgreSQL is missing: apt-get install postgresql")
        self.root = tempfile.mkdtemp(prefix="vesk-pg-")
        self.data, self.port = os.path.join(self.root, "data"), _free_port()
        self.as_user: list[str] = []
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres")
            os.chown(self.root, user.pw_uid, user.pw_gid)
            os.chmod(self.root, 0o755)
            self.as_user = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"]
        self.superuser = "postgres" if self.as_user else pwd.getpwuid(os.geteuid()).pw_name

    def _run(self, *command: str) -> None:
        # Not the sanitizer runtime that the sanitized test run preloads into Python.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
        subprocess.run([*self.as_user, *command], check=True, capture_output=True, cwd=self.root,
                       env={**env, "LC_ALL": "C.UTF-8"})

    def start(self) -> "Server":
        self._run(f"{self.bin}/initdb", "-D", self.data, "-U", self.superuser, "--auth=trust", "-E", "UTF8", "--no-sync")
        options = f"-p {self.port} -k {self.root} -c listen_addresses='' -c fsync=on -c max_connections=60"
        self._run(f"{self.bin}/pg_ctl", "-D", self.data, "-o", options, "-l", os.path.join(self.root, "log"), "-w",
                  "-t", "60", "start")
        return self

    def dsn(self, user: str | None = None, dbname: str = "postgres") -> str:
        return f"host={self.root} port={self.port} user={user or self.superuser} dbname={dbname}"

    def sql(self, statement: str, dbname: str = "postgres") -> None:
        import psycopg

        with psycopg.connect(self.dsn(dbname=dbname), autocommit=True) as connection:
            connection.execute(statement)

    def stop(self) -> None:
        try:
            self._run(f"{self.bin}/pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.root, ignore_errors=True)
