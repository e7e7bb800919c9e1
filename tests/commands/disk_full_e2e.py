#!/usr/bin/python3
"""Chat tests on a data folder whose disk fills up, end to end on the real binary.

  disk_full_e2e.py <vortell binary>        (needs root: the data folder is a small tmpfs)

The application's data folder is a file system of its own (a 32 MiB tmpfs), which the test fills
with a file until it has no room left, the room the application keeps for a full disk deleted
too (so that the calls' writes wait in memory), and frees by removing that file. A fake OpenAI-compatible
model on 127.0.0.1 answers every caller line with a plain sentence and the summary request with a
JSON summary; a capture server takes the post-call webhook.

First run:
- a chat test whose greeting is stored; the disk fills; the caller says two sentences (the agent
  answers both, the database takes neither); the owner hangs up: the row is still live;
- the disk stays full until the writer has tried it again five times, so that its pause between
  two tries has grown as long as it gets;
- room comes back: within the 4 s the writer may wait between two tries (what the README
  promises) and 2 s for the writes themselves, its log says they were saved (measured on the
  log's own time of that line, the writer thread's waits for a CPU excused); both sentences are
  stored, in order, after the greeting; the call is finished (not live) with its duration and end
  reason; its summary follows, and the post-call webhook carries both sentences;
- a second chat test; the disk fills again; one sentence, the hang-up; the application is stopped
  while the disk is still full.
Second run, on the same data folder, still full: it starts, the second call reads ended already
(its row waits for room), and once room comes back the second call ends as it really ended (the owner's hang-up, its duration), with the note that part of it
could not be saved, never as a call the application was closed during.
Both runs: the owner is told once that calls are not being saved (a notification attempt in the
log of the first run, which had two full disks), and the log says so in Romanian.
"""
import asyncio
import datetime
import errno
import json
import os
import re
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Capture, Handler, bridge, fail, run_app, serving, small_data_disk, sse  # noqa: E402

RETRY_EVERY = 4  # [s] the longest pause between two tries of a full disk, as the README promises
WRITES = 2  # [s] what the kept writes of one call take once the disk takes them
TRIES = 5  # tries of the full disk before room comes back: the pauses 0.25, 0.5, 1, 2 s are behind
SAVED = "au fost salvate"  # the writer's log line once every kept write is in
SENTENCES = ["Prima propoziție: vreau o programare.", "A doua propoziție: mâine la ora zece."]
LATE = "A treia propoziție, spusă cu discul plin."
APP_CLOSED = {"Aplicația s-a închis în timpul apelului.", "The app was closed during the call.",
              "L'app è stata chiusa durante la chiamata.", "La aplicación se cerró durante la llamada."}
NOT_ALL_SAVED = {"Discul datelor a fost plin: o parte din apel nu s-a putut salva.",
                 "The data disk was full: part of the call couldn't be saved.",
                 "Il disco dei dati era pieno: non è stato possibile salvare una parte della chiamata.",
                 "El disco de datos estaba lleno: no se ha podido guardar una parte de la llamada."}
# A stop that lost lines of talk says how many, after the colon.
TURNS_NOT_SAVED = re.compile(
    r"(Discul datelor a fost plin la oprire; replici ale apelului care nu s-au putut salva"
    r"|The data disk was full at the stop; turns of the call that couldn't be saved"
    r"|Il disco dei dati era pieno all'arresto; battute della chiamata che non è stato possibile salvare"
    r"|El disco de datos estaba lleno al detenerse; turnos de la llamada que no se han podido guardar): (\d+)\.")


class Talker(Handler):
    """Answers every caller line with "Am notat." and the summary request with a JSON summary."""

    def do_POST(self):
        body = json.loads(self.body())
        text = json.dumps(body, ensure_ascii=False)
        if "rezumat" in text and not body.get("tools"):
            content = json.dumps({"rezumat": "Clientul vrea o programare.", "verdict": "reusit", "date": []})
        else:
            content = "Am notat."
        self.reply(200, sse([{"index": 0, "delta": {"content": content}, "finish_reason": None},
                             {"index": 0, "delta": {}, "finish_reason": "stop"}]), "text/event-stream")


class WriterWaits:
    """How long one thread of the application (by default its call writer, "vortell-writer") has
    waited for a CPU, in seconds, from the kernel's scheduler statistics: what a starved machine
    adds to its retries."""

    def __init__(self, pid, name="vortell-writer"):
        self.path = None
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == name:
                    self.path = f"/proc/{pid}/task/{tid}/schedstat"
        if self.path is None:
            fail(f"no {name} thread")
        self.start = self._read()

    def _read(self):
        with open(self.path) as f:
            return int(f.read().split()[1])

    def waited(self):
        return (self._read() - self.start) / 1e9

    def reads(self):
        """The thread's read system calls so far: each try of the full disk reads the database
        before its write fails (the first may find what it reads in memory and read nothing)."""
        with open(self.path.replace("schedstat", "io")) as f:
            return int(next(line for line in f if line.startswith("syscr:")).split()[1])

    async def tried(self, b, times, log):
        """Waits until the thread has tried the disk `times` times: bursts of its reads, told apart
        by a tenth of a second without any (one try reads more than once, at once)."""
        seen = {"reads": self.reads(), "at": 0.0, "tries": 0}

        def check():
            now = time.monotonic()
            if (n := self.reads()) != seen["reads"]:
                if now - seen["at"] > 0.1:
                    seen["tries"] += 1
                seen["reads"], seen["at"] = n, now
            return seen["tries"] >= times
        try:
            await b.until("the writer's tries", check, seconds=60)
        except TimeoutError:
            fail(f"the writer tried the full disk {seen['tries']} times in 60 s", log)


def logged_at(log, text, since=None):
    """The time [s since the epoch] of the log's first line holding `text` (written at `since` or
    later, when given), as the application wrote it (local time, in ms); none while there is none."""
    with open(log, encoding="utf-8") as f:
        for line in f:
            if text in line:
                at = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()
                # The log's times are in ms: a line of the same ms as `since` counts.
                if since is None or at >= since - 0.001:
                    return at
    return None


def cut_log(folder):
    """The application's write-ahead log copied into its file and cut to nothing, as another
    program of the data folder may do: the application gives back the room its log keeps once the
    disk reads full, so a disk filled to its last byte is one filled after that room is given.
    The sqlite3 shell keeps the log and its index as the application does (which a start on a full
    disk needs). A file opened in exclusive mode (a start without room for the log's index) is the
    application's alone: left to it."""
    path = f"{folder}/vortell.sqlite"
    if not os.path.exists(f"{path}-wal"):
        return
    script = ".timeout 2000\n.filectrl persist_wal 1\nPRAGMA wal_checkpoint(TRUNCATE);\n"
    for _ in range(50):
        done = subprocess.run(["sqlite3", path], input=script.encode(), capture_output=True, timeout=60)
        if b"database is locked" in done.stderr:
            return
        if done.returncode != 0 or done.stderr:
            fail(f"sqlite3: {done.stderr.decode(errors='replace')}")
        if done.stdout.decode().splitlines()[-1].startswith("0|"):
            return
    fail("the application's log could not be cut")


def fill(folder):
    """A file written into `folder` until its disk has no room left (grown, when it is there
    already), the room the application's log keeps taken too; its path."""
    cut_log(folder)
    path = f"{folder}/filler"
    with open(path, "ab", buffering=0) as f:
        for size in (1 << 20, 4096, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    return path


def fill_whole(folder):
    """The disk full with the room the application keeps for it gone too: filled, the reserve
    deleted (as an owner making room would) and filled again, in that order, so that the reserve
    (which is only taken where as much room again is left) cannot come back in between. What the
    calls store then waits in memory. The filler's path."""
    fill(folder)
    try:
        os.remove(f"{folder}/disk-reserve")
    except FileNotFoundError:
        pass
    return fill(folder)


async def start_call(b, agent_id, log):
    """A chat test whose greeting is in the database: (call id, session id)."""
    started = await b.call("test_chat_start", {"request": {
        "agent_id": agent_id, "draft": None, "speak": False, "caller_number": None}})
    call_id = started["call_id"]
    await b.poll("call_get", {"id": call_id}, lambda d: any(t["role"] == "agent" for t in d["turns"]))
    return call_id, started["session_id"]


async def say(b, session_id, call_id, text):
    """The caller's line, and the agent's answer to it (as the window hears them)."""
    answers = len([t for t in b.turns(call_id) if t["role"] == "agent"])
    await b.call("test_chat_send", {"session_id": session_id, "text": text})
    await b.until(f"the answer to {text!r}",
                  lambda: len([t for t in b.turns(call_id) if t["role"] == "agent"]) > answers)


def stored_status(data, call_id):
    """The call's status as its row holds it (the commands show a kept end as the call's own)."""
    db = sqlite3.connect(f"file:{data}/vortell.sqlite?mode=ro", uri=True, timeout=10)
    try:
        return db.execute("SELECT status FROM calls WHERE id = ?", (call_id,)).fetchone()[0]
    finally:
        db.close()


def caller_lines(detail):
    return [t["text"] for t in detail["turns"] if t["role"] == "caller"]


def first_run(data, model, capture, state):
    async def scenario(url, log, pid):
        async with bridge(url) as b:
            await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{model}/v1"}})
            agent = await b.call("agent_blank", {"name": "Ana"})
            agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
            agent["webhooks"]["post_call_url"] = f"http://127.0.0.1:{capture}/hook"
            agent["first_message"] = "Bună ziua, aici Ana."
            agent["advanced"]["opening"] = "fixed"
            agent_id = (await b.call("agent_create", {"input": agent}))["id"]
            writer = WriterWaits(pid)

            # Room comes back while the application runs.
            call_id, session = await start_call(b, agent_id, log)
            filler = fill_whole(data)
            for line in SENTENCES:
                await say(b, session, call_id, line)
            if caller_lines(await b.call("call_get", {"id": call_id})):
                fail("the disk took the caller's words: it was not full", log)
            await b.hang_up(call_id)
            if stored_status(data, call_id) != "live":
                fail("the end was stored on a full disk: it was not full", log)
            if (await b.call("call_get", {"id": call_id}))["call"]["status"] == "live":
                fail("the hung-up call reads live while its end waits for room", log)
            # The first pauses are short whatever the longest is: a period longer than the README's
            # shows only once they are behind.
            await writer.tried(b, TRIES, log)
            # From here the writer's next try is its own doing: nothing is asked of the database
            # until its log says the writes are in (a starved machine may make this thread see
            # the line late, which adds nothing to the time measured).
            os.remove(filler)
            removed, waited = time.time(), writer.waited()
            await b.until("the writes saved", lambda: logged_at(log, SAVED), seconds=RETRY_EVERY + WRITES + 60)
            took = logged_at(log, SAVED) - removed - (writer.waited() - waited)
            if took > RETRY_EVERY + WRITES:
                fail(f"saved {took:.1f} s after room came back (the writer's CPU waits excused)", log)
            detail = await b.poll("call_get", {"id": call_id}, lambda d: len(caller_lines(d)) == len(SENTENCES)
                                  and d["call"]["status"] != "live")
            if caller_lines(detail) != SENTENCES:
                fail(f"the caller's sentences: {caller_lines(detail)}", log)
            roles = [t["role"] for t in sorted(detail["turns"], key=lambda t: t["idx"])]
            if roles != ["agent", "caller", "agent", "caller", "agent"]:
                fail(f"the turns were not stored in order: {roles}", log)
            call = detail["call"]
            if not call.get("duration_ms") or not call.get("ended_at") or call["end_reason"]["kind"] != "operator_hangup":
                fail(f"the call's end: {call}", log)
            if call.get("error") in APP_CLOSED | NOT_ALL_SAVED or TURNS_NOT_SAVED.fullmatch(call.get("error") or ""):
                fail(f"nothing of this call was lost, yet: {call['error']}", log)
            detail = await b.poll("call_get", {"id": call_id}, lambda d: d["call"].get("summary"))
            if detail["call"].get("summary") != "Clientul vrea o programare.":
                fail(f"the summary: {detail['call']}", log)
            hooks = await b.until("the post-call webhook", lambda: [p for _, p in Capture.received
                                                                    if p["call_id"] == call_id])
            said = [t["text"] for t in hooks[0]["transcript"] if t["role"] == "caller"]
            if said != SENTENCES:
                fail(f"the webhook's transcript: {hooks[0]['transcript']}", log)

            # A call whose end the disk refuses, and a stop while it is still full.
            call_id, session = await start_call(b, agent_id, log)
            state["filler"] = fill_whole(data)
            await say(b, session, call_id, LATE)
            ended = await b.hang_up(call_id)
            state["call"] = call_id
            state["duration_ms"] = ended[0]["duration_ms"]
            if stored_status(data, call_id) != "live":
                fail("the second call's end was stored on a full disk", log)
            with open(log, encoding="utf-8") as f:
                text = f.read()
            if text.count("nu mai are loc pe disc") != 2 or SAVED not in text:
                fail("the log does not say when the disk was full and when it had room again", log)
            # Told once for both: without a display the notification fails, and says so.
            if text.count("notificare:") != 1:
                fail(f"the owner was told {text.count('notificare:')} times", log)
    return scenario


def second_run(state):
    async def scenario(url, log):
        async with bridge(url) as b:
            call_id = state["call"]
            shown = (await b.call("call_get", {"id": call_id}))["call"]
            if shown["status"] == "live" or shown["end_reason"]["kind"] != "operator_hangup":
                fail(f"on the still full disk the hung-up call reads {shown['status']}", log)
            with open(log, encoding="utf-8") as f:
                if f"apelul {call_id} se încheie cum s-a încheiat" not in f.read():
                    fail("the start does not name the call's real end", log)
            os.remove(state["filler"])
            detail = await b.poll("call_get", {"id": call_id}, lambda d: d["call"]["status"] != "live",
                                  seconds=RETRY_EVERY + WRITES + 60)
            call = detail["call"]
            if call["status"] == "live" or call["end_reason"]["kind"] != "operator_hangup":
                fail(f"the call did not end as it ended: {call}", log)
            # The late line at least went with the stop: the error counts it.
            lost = TURNS_NOT_SAVED.fullmatch(call.get("error") or "")
            if not lost or int(lost.group(2)) < 1:
                fail(f"the call's error: {call.get('error')}", log)
            if abs(call["duration_ms"] - state["duration_ms"]) > 1000:
                fail(f"duration {call['duration_ms']} ms, the call lasted {state['duration_ms']} ms", log)
            if LATE in caller_lines(detail):
                fail("a line kept in memory came back after a stop?", log)
    return scenario


def main():
    with small_data_disk("vortell-disk-e2e-") as (root, data):
        state = {}
        with serving(Talker, Capture) as (model, capture):
            run_app(sys.argv[1], "", first_run(f"{data}/vortell", model.server_address[1], capture.server_address[1],
                                               state), root=root, with_pid=True)
            run_app(sys.argv[1], "", second_run(state), root=root)
        print("ok")


if __name__ == "__main__":
    main()
