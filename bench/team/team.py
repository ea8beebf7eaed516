#!/usr/bin/env python3
"""One case of the team benchmark: N simulated IDE users, each a real orv5_srvr with a
runtime directory of its own, on one shared PostgreSQL store (directly or through a pooler).

Each user, once its start-up slot in the ramp comes: Config.SetConnection (again every 5 s
while it fails), the IDE's ten start-up loads, Config.GetChangeSequence, then a
Config.WaitForChanges loop on a connection of its own (re-armed after every answer) and a
small write every WRITE_PERIOD seconds, the users' writes spread evenly over the period.

Prints one JSON object with the results on standard output; `team.py table FILE` turns a
file of such lines into markdown. Python's standard library only.
"""

import argparse
import asyncio
import json
import os
import resource
import signal
import subprocess
import sys
import time
from collections import Counter

# The loads the IDE runs when it starts: the server tree, the connection trees below the
# servers, the favourites and the saved backup and restore projects.
LOADS = [
    "EM.Servers.LoadServers",
    "EM.Folders.LoadFolders",
    "EM.Con.DBRegLoadItems",
    "EM.Con.ServerDBLoadItems",
    "EM.Con.TemplateLoadItems",
    "EM.ConFolders.LoadFolders",
    "EM.FavCon.LoadFolders",
    "EM.FavCon.LoadConnections",
    "EM.Backup.LoadItems",
    "EM.Restore.LoadItems",
]

WAIT_TIMEOUT_MS = 25000
# A call without an answer this long (beyond its own wait) counts as failed, and its
# connection is dropped, as a client would give up on it.
CALL_LIMIT_S = 60
now = time.monotonic


class RpcError(Exception):
    pass


class Conn:
    """One keep-alive HTTP connection to a server; calls run one at a time."""

    def __init__(self, port):
        self.port = port
        self.reader = None
        self.writer = None
        self.next_id = 0

    async def call(self, method, params=None, limit=CALL_LIMIT_S):
        try:
            return await asyncio.wait_for(self.exchange(method, params), limit)
        except asyncio.TimeoutError:
            self.close()
            raise RpcError("no answer within %d s" % limit) from None

    async def exchange(self, method, params):
        if self.writer is None:
            self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
        self.next_id += 1
        body = json.dumps(
            {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params or {}}
        ).encode()
        try:
            self.writer.write(
                b"POST /ORVConfig HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
                + body
            )
            head = await self.reader.readuntil(b"\r\n\r\n")
            length = None
            for line in head.split(b"\r\n"):
                if line[:15].lower() == b"content-length:":
                    length = int(line[15:])
            if length is None:
                raise RpcError("answer without Content-Length: " + head[:80].decode(errors="replace"))
            data = await self.reader.readexactly(length)
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError) as e:
            self.close()
            raise RpcError("connection: " + (type(e).__name__ + " " + str(e)).strip()) from None
        answer = json.loads(data)
        if "error" in answer:
            raise RpcError(str(answer["error"].get("message", answer["error"])))
        return answer.get("result")

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


class User:
    def __init__(self, index, port, pid):
        self.index = index
        self.port = port
        self.pid = pid
        self.since0 = None  # the change number its waiter started from
        self.folder = None
        self.writes = 0


class Case:
    def __init__(self, args):
        self.a = args
        self.users = []
        self.lat = {"setconnection": [], "load": [], "sequence": [], "write": [], "wait_error": []}
        self.per_load = {m: [] for m in LOADS}
        self.failures = Counter()
        self.calls = 0
        self.writes = []  # (answer time, writer index)
        self.receipts = {}  # sequence -> list of (user index, time)
        self.stars = 0
        self.stopping = False
        self.backends_max = 0
        self.backends_all_max = 0
        self.backend_samples = []
        self.never_opened = 0

    # ---- calls with bookkeeping

    async def timed(self, conn, method, params, kind):
        t = now()
        self.calls += 1
        try:
            result = await conn.call(method, params)
        except RpcError as e:
            self.fail(method, str(e))
            return False, None
        ms = (now() - t) * 1000
        self.lat[kind].append(ms)
        if kind == "load":
            self.per_load[method].append(ms)
        return True, result

    def fail(self, method, message):
        message = " ".join(message.split())
        self.failures[(method, message[:160])] += 1

    # ---- servers

    async def start_servers(self):
        env = dict(os.environ)
        for k in ("ORV5_CONFIG_DSN", "ORV5_CONFIG_POOLED", "XDG_RUNTIME_DIR"):
            env.pop(k, None)
        env["ORV5_CONFIG_DSN"] = self.a.dsn
        if self.a.pooled:
            env["ORV5_CONFIG_POOLED"] = "1"
        sem = asyncio.Semaphore(8)

        async def one(i):
            async with sem:
                d = os.path.join(self.a.work, "u%04d" % i)
                os.mkdir(d, 0o700)
                e = dict(env, XDG_RUNTIME_DIR=d)
                with open(os.path.join(d, "server.log"), "wb") as log:
                    p = await asyncio.create_subprocess_exec(
                        self.a.bin, "--persistent", env=e, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=log)
                self.procs.append(p)
                with open(self.a.pidfile, "a") as f:
                    f.write("%d\n" % p.pid)
                block = os.path.join(d, "ORV_LOCAL_CONFIG_SERVER5_MAP")
                deadline = now() + 60
                while now() < deadline:
                    try:
                        with open(block, "rb") as f:
                            port = f.read().decode("utf-16-le").split("\0")[0]
                        if port:
                            return User(i, int(port), p.pid)
                    except FileNotFoundError:
                        pass
                    if p.returncode is not None:
                        break
                    await asyncio.sleep(0.02)
                raise SystemExit("team: server %d did not publish its port (see %s/server.log)" % (i, d))

        self.procs = []
        self.users = list(await asyncio.gather(*(one(i) for i in range(self.a.n))))

    async def stop_servers(self):
        """SIGTERM, and SIGKILL for a server still there 15 s later (one whose thread is
        stuck cannot act on the signal); those are counted."""
        for p in self.procs:
            if p.returncode is None:
                try:
                    p.send_signal(signal.SIGTERM)
                except ProcessLookupError:
                    pass
        _, late = await asyncio.wait([asyncio.ensure_future(p.wait()) for p in self.procs], timeout=15)
        self.killed = 0
        for p in self.procs:
            if p.returncode is None:
                self.killed += 1
                try:
                    p.kill()
                except ProcessLookupError:
                    pass
        if late:
            await asyncio.wait(late)

    def check_servers(self):
        ended = sum(1 for p in self.procs if p.returncode is not None)
        if ended:
            raise SystemExit("team: %d of %d servers ended during the run (see their logs in %s)"
                             % (ended, len(self.procs), self.a.work))

    def server_log_lines(self):
        """Log lines of the servers beyond the start-up line, counted by their text."""
        lines = Counter()
        for u in self.users:
            try:
                with open(os.path.join(self.a.work, "u%04d" % u.index, "server.log"), errors="replace") as f:
                    for line in f:
                        text = line.split("orv5_srvr: ", 1)[-1].strip()
                        if text.startswith(("version ", "configuration store:", "quitting:")):
                            continue
                        if "is taken; listening on" in text:
                            text = text.split(";")[0] + "; listening on another port"
                        lines[text[:160]] += 1
            except FileNotFoundError:
                pass
        return lines

    # ---- users

    async def seed(self):
        """The team's shared tree, written through the first user's server before the run."""
        c = Conn(self.users[0].port)
        await c.call("Config.SetConnection", {"CONFIG_TYPE": "REMOTE"})
        for f in range(self.a.seed_folders):
            await c.call("EM.Folders.InsertFolder",
                         {"ParentFolderIDStr": "0", "NewFolderName": "team folder %d" % f})
        for s in range(self.a.seed_servers):
            await c.call("EM.Servers.SaveServer", {
                "ID": "{00000000-0000-4000-8000-%012d}" % s, "FolderIDStr": "0",
                "aSERVERTYPE": 1, "aSERVERALIAS": "db%03d.team.example" % s,
                "aHOST": "db%03d.team.example" % s, "aUSERNAME": "app",
                "aADDATTRIBUTES": "port=5432;ssl=require;timeout=30"})
        base = await c.call("Config.GetChangeSequence")
        c.close()
        return base

    async def user(self, u, start_at):
        await asyncio.sleep(max(0.0, start_at - now()))
        conn = Conn(u.port)
        # A user whose store does not open tries again every 5 s, into the window too.
        while now() < self.t_end:
            ok, _ = await self.timed(conn, "Config.SetConnection", {"CONFIG_TYPE": "REMOTE"}, "setconnection")
            if ok:
                break
            self.started.add(u.index)
            await asyncio.sleep(5)
        else:
            self.never_opened += 1
            return
        for m in LOADS:
            if now() >= self.t_end:  # a start-up still under way when the window ends stops
                return
            await self.timed(conn, m, None, "load")
        ok, seq = await self.timed(conn, "Config.GetChangeSequence", None, "sequence")
        self.started.add(u.index)
        if not ok:
            return
        u.since0 = seq
        self.tasks.append(asyncio.ensure_future(self.waiter(u, seq)))
        await self.window.wait()
        period = self.a.write_period
        at = self.t0 + period * u.index / self.a.n
        while at < self.t_end and not self.stopping:
            await asyncio.sleep(max(0.0, at - now()))
            if self.stopping:
                break
            u.writes += 1
            if u.folder is None:
                ok, r = await self.timed(conn, "EM.Folders.InsertFolder",
                                         {"ParentFolderIDStr": "0", "NewFolderName": "user %d" % u.index},
                                         "write")
                if ok:
                    u.folder = r
            else:
                ok, _ = await self.timed(conn, "EM.Folders.RenameFolder",
                                         {"ID": u.folder, "NewFolderName": "user %d #%d" % (u.index, u.writes)},
                                         "write")
            if ok:
                self.writes.append((now(), u.index))
            at += period
        conn.close()

    async def waiter(self, u, since):
        conn = Conn(u.port)
        while not self.stopping:
            t = now()
            self.calls += 1
            try:
                res = await conn.call("Config.WaitForChanges", {"Since": since, "TimeoutMs": WAIT_TIMEOUT_MS},
                                      WAIT_TIMEOUT_MS / 1000 + CALL_LIMIT_S)
            except RpcError as e:
                if self.stopping:
                    break
                self.fail("Config.WaitForChanges", str(e))
                self.lat["wait_error"].append((now() - t) * 1000)
                await asyncio.sleep(1)
                continue
            got = now()
            for row in res["rows"]:
                seq = row["Sequence"]
                if row.get("Area") == "*":
                    self.stars += 1
                    for s in range(since + 1, seq + 1):
                        self.receipts.setdefault(s, []).append((u.index, got))
                else:
                    self.receipts.setdefault(seq, []).append((u.index, got))
                since = max(since, seq)
        conn.close()

    # ---- monitoring

    def psql(self, sql, admin_db="postgres"):
        out = subprocess.run(["psql", "-qAtX", "-d", self.a.admin + " dbname=" + admin_db, "-c", sql],
                             capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise RuntimeError("psql: " + out.stderr.strip())
        return out.stdout.strip()

    async def monitor(self):
        """Samples pg_stat_activity every second on one psql session of its own (a new
        session for each sample would cost PostgreSQL a backend start each time)."""
        sql = ("SELECT count(*) FILTER (WHERE usename = '%s'), count(*) FILTER "
               "(WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()) "
               "FROM pg_stat_activity;\n" % self.a.role).encode()
        proc = await asyncio.create_subprocess_exec(
            "psql", "-qAtX", "-d", self.a.admin + " dbname=postgres", stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            while not self.stopping:
                proc.stdin.write(sql)
                await proc.stdin.drain()
                line = (await asyncio.wait_for(proc.stdout.readline(), 30)).decode()
                try:
                    mine, allc = (int(x) for x in line.split("|"))
                except ValueError:
                    self.fail("(monitor) pg_stat_activity", line or "psql ended")
                    break
                self.backends_max = max(self.backends_max, mine)
                self.backends_all_max = max(self.backends_all_max, allc)
                self.backend_samples.append(mine)
                await asyncio.sleep(1)
        finally:
            if proc.returncode is None:
                proc.stdin.close()
                await proc.wait()

    def cpu_snapshot(self):
        """CPU seconds of the servers, of PostgreSQL (with its ended backends) and of the
        pooler, the whole machine's busy and total jiffies, and the store's transactions."""
        hz = os.sysconf("SC_CLK_TCK")

        def stat(pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return fields
            except (FileNotFoundError, ProcessLookupError):
                return None

        servers = 0
        for u in self.users:
            f = stat(u.pid)
            if f:
                servers += int(f[11]) + int(f[12])
        pg = 0
        pm = self.a.pg_pid
        f = stat(pm)
        if f:
            pg += int(f[11]) + int(f[12]) + int(f[13]) + int(f[14])
        for name in os.listdir("/proc"):
            if name.isdigit():
                f = stat(int(name))
                if f and int(f[1]) == pm:
                    pg += int(f[11]) + int(f[12])
        pool = 0
        if self.a.pooler_pid:
            f = stat(self.a.pooler_pid)
            if f:
                pool = int(f[11]) + int(f[12])
        with open("/proc/stat") as fh:
            cpu = [int(x) for x in fh.readline().split()[1:]]
        total = sum(cpu[:8])
        idle = cpu[3] + cpu[4]
        xacts = int(self.psql("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = '%s'"
                              % self.a.db))
        me = resource.getrusage(resource.RUSAGE_SELF)
        return {"t": now(), "servers": servers / hz, "pg": pg / hz, "pool": pool / hz,
                "busy": (total - idle) / hz, "total": total / hz, "xacts": xacts,
                "driver": me.ru_utime + me.ru_stime, "calls": self.calls}

    def memory(self):
        rss, hwm = [], []
        for u in self.users:
            try:
                with open("/proc/%d/status" % u.pid) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            rss.append(int(line.split()[1]) / 1024)
                        elif line.startswith("VmHWM:"):
                            hwm.append(int(line.split()[1]) / 1024)
            except FileNotFoundError:
                pass
        pss = 0
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % name) as f:
                    st = f.read().rsplit(")", 1)[1].split()
                if int(name) != self.a.pg_pid and int(st[1]) != self.a.pg_pid:
                    continue
                with open("/proc/%s/smaps_rollup" % name) as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            pss += int(line.split()[1]) / 1024
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                pass
        return rss, hwm, pss

    # ---- the run

    async def run(self):
        a = self.a
        self.tasks = []
        t_spawn = now()
        await self.start_servers()
        spawn_s = now() - t_spawn
        try:
            base = await self.seed()
            mon = asyncio.ensure_future(self.monitor())
            # Start-up: the users start evenly over the ramp; the measured window begins once
            # every one has started (or failed to open the store once), so that it holds the
            # steady state only.
            ramp0 = now() + 0.5
            self.started = set()
            self.window = asyncio.Event()
            self.t_end = float("inf")
            users = [asyncio.ensure_future(self.user(u, ramp0 + a.ramp * u.index / a.n)) for u in self.users]
            await asyncio.sleep(max(0.0, ramp0 + a.ramp - now()))
            while len(self.started) < a.n and now() < ramp0 + a.ramp + a.startup_limit:
                self.check_servers()
                await asyncio.sleep(0.1)
            self.startup_s = now() - ramp0
            self.t0 = now()
            self.t_end = self.t0 + a.duration
            self.window.set()
            before = self.cpu_snapshot()
            await asyncio.sleep(max(0.0, self.t_end - now()))
            after = self.cpu_snapshot()
            rss, hwm, pg_pss = self.memory()
            self.check_servers()
            with open("/proc/loadavg") as f:
                loadavg = f.read().split()[:3]
            # Writes still under way finish; then the waiters get a grace period to hear of them.
            await asyncio.gather(*users)
            await asyncio.sleep(a.grace)
            self.stopping = True
            for t in self.tasks:
                t.cancel()
            await asyncio.gather(*self.tasks, return_exceptions=True)
            await mon
            changes = [int(x) for x in self.psql(
                'SELECT Sequence FROM ConfigChangeLog WHERE Sequence > %d ORDER BY 1' % base,
                admin_db=a.db).split()]
        finally:
            await self.stop_servers()
        log_lines = self.server_log_lines()
        return self.report(base, changes, before, after, rss, hwm, pg_pss, loadavg, spawn_s, log_lines)

    def report(self, base, changes, before, after, rss, hwm, pg_pss, loadavg, spawn_s, log_lines):
        a = self.a
        writes = sorted(self.writes)
        notes = []
        if len(changes) != len(writes):
            notes.append("%d changes logged for %d answered writes: latencies matched in order as far as they go"
                         % (len(changes), len(writes)))
        since0 = {u.index: u.since0 for u in self.users if u.since0 is not None}
        lat, expected, got = [], 0, 0
        for seq, (tw, writer) in zip(changes, writes):
            should = {i for i, s in since0.items() if i != writer and s < seq}
            expected += len(should)
            seen = set()
            for i, tr in self.receipts.get(seq, ()):
                if i in should and i not in seen:
                    seen.add(i)
                    lat.append((tr - tw) * 1000)
            got += len(seen)
        win = after["t"] - before["t"]
        n = a.n
        minutes = win / 60
        cpu = lambda k: after[k] - before[k]
        res = {
            "mode": "pooled" if a.pooled else "direct", "n": n, "window_s": round(win, 1),
            "write_period_s": a.write_period, "ramp_s": a.ramp,
            "startup_s": round(self.startup_s, 1), "spawn_s": round(spawn_s, 1),
            "setconnection": pct(self.lat["setconnection"]), "load": pct(self.lat["load"]),
            "per_load": {m: pct(v) for m, v in self.per_load.items()},
            "write": pct(self.lat["write"]),
            "notify": pct(lat), "notify_got": got, "notify_expected": expected,
            "star_rows": self.stars, "writes_answered": len(writes), "changes_logged": len(changes),
            "users_started": len(since0), "users_never_opened": self.never_opened,
            "servers_killed": self.killed,
            "failures": sum(self.failures.values()),
            "failure_kinds": [[m, msg, c] for (m, msg), c in self.failures.most_common(12)],
            "server_log": [[text, c] for text, c in log_lines.most_common(8)],
            "backends_max": self.backends_max, "backends_all_max": self.backends_all_max,
            "backends_mean": round(sum(self.backend_samples) / max(1, len(self.backend_samples)), 1),
            "rss_sum_mib": round(sum(rss)), "rss_mean_mib": round(sum(rss) / max(1, len(rss)), 1),
            "rss_max_mib": round(max(rss, default=0), 1), "hwm_max_mib": round(max(hwm, default=0), 1),
            "pg_pss_mib": round(pg_pss),
            "cpu_ms_per_user_min": {
                "server": round(cpu("servers") * 1000 / (n * minutes), 1),
                "postgres": round(cpu("pg") * 1000 / (n * minutes), 1),
                "pooler": round(cpu("pool") * 1000 / (n * minutes), 1),
                "driver": round(cpu("driver") * 1000 / (n * minutes), 1)},
            "store_xacts_per_user_s": round(cpu("xacts") / (n * win), 3),
            "calls_per_user_s": round(cpu("calls") / (n * win), 3),
            "machine_busy": round(cpu("busy") / max(1e-9, cpu("total")), 2),
            "loadavg": loadavg, "notes": notes,
        }
        return res


def pct(values):
    if not values:
        return None
    v = sorted(values)

    def at(p):
        return round(v[min(len(v) - 1, int(p * len(v)))], 1)

    return {"n": len(v), "p50": at(0.50), "p99": at(0.99), "max": round(v[-1], 1)}


# ---- the markdown tables


def fmt(p, key):
    return "–" if not p else "%g" % p[key]


def table(path):
    rows = [json.loads(line) for line in open(path) if line.strip()]
    out = []
    out.append("| mode | N | all started after s (ramp) | SetConnection p50/p99 ms | loads p50/p99 ms | writes p50/p99 ms "
               "| notified p50/p99 ms | notified / expected | backends max | server RSS sum / per server MiB "
               "| failed calls | machine busy, load |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        out.append("| %s | %d | %g (%g) | %s / %s | %s / %s | %s / %s | %s / %s | %d / %d | %d | %d / %.1f | %d | %d %%, %s |" % (
            r["mode"], r["n"], r["startup_s"], r["ramp_s"], fmt(r["setconnection"], "p50"), fmt(r["setconnection"], "p99"),
            fmt(r["load"], "p50"), fmt(r["load"], "p99"), fmt(r["write"], "p50"), fmt(r["write"], "p99"),
            fmt(r["notify"], "p50"), fmt(r["notify"], "p99"), r["notify_got"], r["notify_expected"],
            r["backends_max"], r["rss_sum_mib"], r["rss_mean_mib"], r["failures"],
            round(100 * r["machine_busy"]), r["loadavg"][0]))
    out.append("")
    out.append("Per user (for projecting): CPU ms per user-minute of the server, PostgreSQL, the pooler "
               "and the bench's own client; store transactions and calls per user-second; backends per user.")
    out.append("")
    out.append("| mode | N | server | PostgreSQL | pooler | bench client | store xacts/s | calls/s | backends/user "
               "| PostgreSQL PSS MiB |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        c = r["cpu_ms_per_user_min"]
        out.append("| %s | %d | %g | %g | %g | %g | %g | %g | %.3f | %d |" % (
            r["mode"], r["n"], c["server"], c["postgres"], c["pooler"], c["driver"],
            r["store_xacts_per_user_s"], r["calls_per_user_s"], r["backends_max"] / r["n"], r["pg_pss_mib"]))
    for r in rows:
        extra = []
        if r["users_started"] < r["n"]:
            extra.append("%d of %d users started (%d never opened the store)"
                         % (r["users_started"], r["n"], r["users_never_opened"]))
        if r["star_rows"]:
            extra.append("%d `*` rows" % r["star_rows"])
        if r.get("servers_killed"):
            extra.append("%d servers did not stop on SIGTERM within 15 s and were killed" % r["servers_killed"])
        extra += r["notes"]
        kinds = ["%d× %s: %s" % (c, m, msg) for m, msg, c in r["failure_kinds"]]
        logs = ["%d× %s" % (c, t) for t, c in r["server_log"]]
        if extra or kinds or logs:
            out.append("")
            out.append("%s, N=%d: %s" % (r["mode"], r["n"], "; ".join(extra) if extra else ""))
            for k in kinds:
                out.append("- failed: " + k)
            for k in logs:
                out.append("- server log: " + k)
    return "\n".join(out)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "table":
        print(table(sys.argv[2]))
        return
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--n", type=int, required=True)
    p.add_argument("--dsn", required=True, help="what the servers get in ORV5_CONFIG_DSN")
    p.add_argument("--pooled", action="store_true")
    p.add_argument("--admin", required=True, help="a superuser connection string for monitoring")
    p.add_argument("--db", required=True)
    p.add_argument("--role", required=True)
    p.add_argument("--pg-pid", type=int, required=True)
    p.add_argument("--pooler-pid", type=int, default=0)
    p.add_argument("--work", required=True)
    p.add_argument("--pidfile", required=True, help="the servers' process ids are added here as they start")
    p.add_argument("--duration", type=float, default=60)
    p.add_argument("--write-period", type=float, default=30)
    p.add_argument("--ramp", type=float, default=None)
    p.add_argument("--grace", type=float, default=5)
    p.add_argument("--startup-limit", type=float, default=300,
                   help="seconds after the ramp to wait for the last user's start-up")
    p.add_argument("--seed-servers", type=int, default=50)
    p.add_argument("--seed-folders", type=int, default=10)
    a = p.parse_args()
    if a.ramp is None:
        a.ramp = max(5.0, a.n / 10)
    case = Case(a)
    # SIGTERM (the run script giving up, Ctrl-C) ends the case through its cleanup, which
    # stops the servers.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    print(json.dumps(asyncio.run(case.run())), flush=True)


if __name__ == "__main__":
    main()
