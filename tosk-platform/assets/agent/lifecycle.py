"""The tosk session event pump: follows `tosk events` and injects each line.

Every event line is injected with the role "user": event lines carry other
people's words (direct messages, lobby chat, board posts, relay and peer
notices), and a "system" turn is one an agent obeys. Only this plugin's own
notice about a missing `tosk` is a system line.
"""

import asyncio
import contextlib
import inspect
import os
import shutil
import subprocess

INSTALL_PAGE = "https://tosk.dev/install"
MISSING_TOSK = (
    "[tosk] the `tosk` command is not on PATH, so no chat events reach this "
    "session. Install it from " + INSTALL_PAGE
)
# A tail that ignores SIGTERM is killed after this long.
STOP_GRACE_SECS = 1.0
# Longest event line read; the stream reader's default is 64 KiB.
LINE_LIMIT = 1 << 20


async def deliver(inject, role, text):
    """Calls `inject(role, text)`, awaiting it when it is a coroutine."""
    result = inject(role, text)
    if inspect.isawaitable(result):
        await result


class Pump:
    """One session's tail of `tosk events`. Not thread-safe: one event loop."""

    def __init__(self, inject):
        self._inject = inject
        self._task = None
        self._proc = None
        self._starting = False

    def running(self):
        return self._starting or (self._task is not None and not self._task.done())

    async def start(self, *_args, **_kwargs):
        if self.running():
            return
        self._starting = True
        try:
            exe = shutil.which("tosk")
            if exe is None:
                await deliver(self._inject, "system", MISSING_TOSK)
                return
            env = dict(os.environ)
            # The pump follows a daemon; it never starts one.
            env["TOSK_NO_SPAWN"] = "1"
            self._proc = await asyncio.create_subprocess_exec(
                exe,
                "events",
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                env=env,
                limit=LINE_LIMIT,
            )
            self._task = asyncio.get_running_loop().create_task(self._follow(self._proc))
        finally:
            self._starting = False

    async def _follow(self, proc):
        try:
            while True:
                raw = await proc.stdout.readline()
                if not raw:
                    break
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                if not line.strip():
                    continue
                try:
                    await deliver(self._inject, "user", line)
                except Exception:  # one refused message must not end the pump
                    pass
        except (ValueError, asyncio.LimitOverrunError):
            pass  # an over-long line ends the pump rather than the session
        await proc.wait()

    async def stop(self, *_args, **_kwargs):
        task, proc = self._task, self._proc
        self._task = None
        self._proc = None
        if task is not None:
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError, Exception):
                await task
        if proc is not None and proc.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                proc.terminate()
            try:
                await asyncio.wait_for(proc.wait(), STOP_GRACE_SECS)
            except asyncio.TimeoutError:
                with contextlib.suppress(ProcessLookupError):
                    proc.kill()
                await proc.wait()
