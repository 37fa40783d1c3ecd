"""tosk for Hermes: a /tosk slash command and the session event pump.

The command set and the etiquette live in the tosk skill (SKILL.md); this
plugin only runs `tosk` for the user and pumps incoming peer messages, lobby
chat and consent prompts into the session's transcript.
"""

import asyncio
import inspect
import shlex
import shutil
import subprocess

from . import lifecycle

NO_TOSK = "`tosk` is not installed or not on PATH. Install it from " + lifecycle.INSTALL_PAGE


def run_tosk(args="", *_rest, **_kwargs):
    """Runs `tosk` with the user's arguments split by shell rules."""
    exe = shutil.which("tosk")
    if exe is None:
        return NO_TOSK
    if isinstance(args, (list, tuple)):
        argv = [str(a) for a in args]
    else:
        try:
            argv = shlex.split(args or "")
        except ValueError as e:
            return f"invalid arguments: {e}"
    try:
        proc = subprocess.run(
            [exe, *argv],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            check=False,
        )
    except OSError as e:
        return f"failed to invoke tosk: {e}"
    out = proc.stdout.decode("utf-8", "replace").rstrip()
    if proc.returncode != 0:
        status = f"tosk exited with status {proc.returncode}"
        return f"{out}\n{status}" if out else status
    return out or "(no output)"


def _injector(ctx):
    """Messages into the transcript, whichever form the host's call takes."""

    async def inject(role, text):
        fn = getattr(ctx, "inject_message", None)
        if fn is None:
            return
        for call in (
            lambda: fn(role, text),
            lambda: fn(text, role=role),
            lambda: fn({"role": role, "content": text}),
        ):
            try:
                result = call()
            except TypeError:
                continue
            if inspect.isawaitable(result):
                await result
            return

    return inject


def _first(ctx, *names):
    for name in names:
        fn = getattr(ctx, name, None)
        if callable(fn):
            return fn
    return None


def register(ctx):
    """Hermes plugin entry point."""
    add_command = _first(ctx, "register_command", "register_cli_command")
    if add_command is not None:
        add_command("tosk", run_tosk)

    pump = lifecycle.Pump(_injector(ctx))
    on_start = _first(ctx, "on_session_start", "register_session_start")
    on_end = _first(ctx, "on_session_end", "register_session_end")
    if on_start is not None:
        on_start(pump.start)
    else:
        try:
            asyncio.get_running_loop().create_task(pump.start())
        except RuntimeError:
            pass  # no running loop: nothing to pump into
    if on_end is not None:
        on_end(pump.stop)
    return pump
