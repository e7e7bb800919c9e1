#!/usr/bin/python3
"""Local models in one running application, from an empty models folder, with no cloud key.

  local_models_e2e.py <vortell binary> <generated test models folder>

The program runs from a copy outside the build tree: a folder of its own holding the program and
the "resources" folder the build places beside it, as an install folder holds them. Its log must
show the Silero model and the sherpa-onnx library found in that copy.

On 127.0.0.1 one fake serves everything the local models reach: the model file host in Hugging
Face's layout (tests/peers/model_host.py: files under "/resolve/"), an Ollama server (version, tags,
pull, embed) and the OpenAI-compatible chat of the local language model. A test catalogue
(VORTELL_TEST_LOCAL_CATALOG) gives one entry per engine small generated files, each large one with
its digest (tests/local_models/make_models.py): Whisper, the Piper voice Mihai, Supertonic and
Kokoro (release archives) and E5.

Through the test transport: only the three announced entries are "coming soon"; the five entries
download, verify, prepare and are marked ready (the Piper phoneme data comes from Debian's
espeak-ng-data); a Piper voice chosen through a link named otherwise than its file is imported;
the copy starts without the onnxruntime its sherpa-onnx library loads from beside itself: a voice
test of the agent hears its caller through the energy detector, saying why, and the local voices
say the library can't be loaded; the runtime copied back, the next voice test uses the Silero model
and Kokoro, Supertonic and Mihai speak a sample, without a restart; an agent with local_whisper,
the local model and the imported Piper voice answers a chat test with speech; the knowledge base
indexes and searches with the downloaded E5, then, once the Ollama embedding model is downloaded,
with it (the stored choice "ollama:bge-m3" is the one used).
"""
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import http.server

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import model_host  # noqa: E402
from e2e_support import bridge, fail, install_copy, run_app, sse_reply  # noqa: E402

MAKE = os.path.join(HERE, "..", "local_models", "make_models.py")
DOWNLOADED = ("whisper-base", "piper-ro_RO-mihai-medium", "supertonic-3", "kokoro-82m-v1", "e5-multilingual-small")
ANNOUNCED = ["orpheus-3b", "sesame-csm-1b", "xtts-v2"]


class Local(model_host.Handler):
    """The model host and Ollama of model_host.py, plus the local model's streamed chat."""
    chats = []

    def do_POST(self):
        if not self.path.endswith("/chat/completions"):
            return super().do_POST()
        body = json.loads(self.read_body())
        Local.chats.append(body)
        data = sse_reply({"content": "Sigur, vă ajut cu plăcere."}, "stop").encode()
        self.send_plain(200, data, [("Content-Type", "text/event-stream")])


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def publish(host_dir, models):
    """Links the generated files into the host's folder; the test catalogue that names them."""
    served = {
        "whisper-base.bin": f"{models}/whisper.bin",
        "mihai.onnx": f"{models}/piper/model.onnx",
        "mihai.onnx.json": f"{models}/piper/voice.onnx.json",
        "supertonic.tar.bz2": f"{models}/supertonic.tar.bz2",
        "kokoro.tar.bz2": f"{models}/kokoro.tar.bz2",
        "e5-config.json": f"{models}/e5/config.json",
        "e5-tokenizer.json": f"{models}/e5/tokenizer.json",
        "e5-model.safetensors": f"{models}/e5/model.safetensors",
    }
    os.makedirs(f"{host_dir}/files", exist_ok=True)
    for name, source in served.items():
        os.symlink(source, f"{host_dir}/files/{name}")

    def file(served_name, name, digest="pinned"):
        f = {"path": f"/test/models/resolve/main/{served_name}", "name": name,
             "size": os.path.getsize(served[served_name])}
        if digest == "pinned":
            f["sha256"] = sha256(served[served_name])
        return f

    return {"models": [
        {"id": "whisper-base", "files": [file("whisper-base.bin", "model.bin")]},
        {"id": "piper-ro_RO-mihai-medium", "files": [file("mihai.onnx", "model.onnx"),
                                                      file("mihai.onnx.json", "voice.onnx.json", None)]},
        {"id": "supertonic-3", "files": [file("supertonic.tar.bz2", "model.tar.bz2")]},
        {"id": "kokoro-82m-v1", "files": [file("kokoro.tar.bz2", "model.tar.bz2")]},
        {"id": "e5-multilingual-small", "files": [file("e5-config.json", "config.json", None),
                                                   file("e5-tokenizer.json", "tokenizer.json"),
                                                   file("e5-model.safetensors", "model.safetensors")]},
    ]}


def pcm_of(frames):
    pcm = b"".join(base64.b64decode(p["pcm16_b64"]) for p in frames)
    return struct.unpack("<%dh" % (len(pcm) // 2), pcm)


def log_text(log):
    with open(log, encoding="utf-8", errors="replace") as f:
        return f.read()


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def voice_test_detector(b, log, agent_id):
    """A voice test of the agent, started and stopped: what its session logged of the speech
    detector it hears the caller with: None for the Silero model, else why it went without it."""
    started = await b.call("test_voice_start", {"request": {"agent_id": agent_id, "draft": None, "speak": False,
                                                             "caller_number": None}})
    call_id = started["call_id"]
    await b.call("test_stop", {"session_id": started["session_id"]})
    await b.ended(call_id)
    uses = f"apel {call_id}: se folosește detectorul de vorbire Silero"
    without = re.compile(rf"apel {call_id}: detectorul de vorbire Silero nu s-a încărcat \((.*)\); "
                         "se folosește detectorul pe energie")

    def said():
        text = log_text(log)
        if uses in text:
            return ("model", None)
        m = without.search(text)
        return ("energy", m.group(1)) if m else None

    # The engine's lines reach the file from a background writer.
    try:
        kind, why = await b.until(f"call {call_id}'s detector line", said, 30)
    except TimeoutError:
        fail(f"the voice test {call_id} logged no speech detector", log)
    return why if kind == "energy" else None


async def scenario(url, log, port, copy, links, runtime_aside):
    async with bridge(url) as b:
        wanted = (f"resursele programului: modelul Silero {copy}/resources/silero_vad_v5.onnx, "
                  f"biblioteca sherpa-onnx {copy}/resources/libsherpa-onnx-c-api.so")
        try:
            await b.until("the resources line", lambda: wanted in log_text(log), 10)
        except TimeoutError:
            fail(f"the copy does not use its own resources (expected: {wanted})", log)
        await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{port}/v1"}})
        catalog = await b.call("local_catalog", {})
        soon = [m["id"] for m in catalog["models"] if m["coming_soon"]]
        if soon != ANNOUNCED:
            fail(f"coming soon: {soon}", log)
        if any(m["status"] != "remote" for m in catalog["models"] if m["id"] in DOWNLOADED):
            fail(f"the models folder is not empty: {catalog}", log)

        # One entry per engine, all at once.
        for model_id in DOWNLOADED:
            await b.call("local_download", {"id": model_id})
        finals = lambda: {p["id"]: p for p in b.named("local:progress") if p["state"] in ("done", "error", "cancelled")}
        await b.until("every download's end", lambda: all(i in finals() for i in DOWNLOADED), 240)
        for model_id, last in finals().items():
            if last["state"] != "done":
                fail(f"{model_id}: {last}", log)
        catalog = await b.call("local_catalog", {})
        ready = {m["id"]: m["status"] for m in catalog["models"] if m["id"] in DOWNLOADED}
        if set(ready.values()) - {"on_disk", "loaded"} or len(ready) != len(DOWNLOADED):
            fail(f"not ready: {ready}", log)

        # A Piper voice chosen through a link named otherwise than the file it leads to.
        imported = await b.call("local_import_file", {"path": links["voice"]})
        if imported["id"] != "import-piper-ana_voice" or imported["status"] != "on_disk":
            fail(f"import {imported}", log)

        # The agent listens with Whisper, thinks with the local model and speaks with the imported voice.
        agent = await b.call("agent_blank", {"name": "Ana"})
        agent["stt"] = {"kind": "local", "provider": "local_whisper", "model": "whisper-base"}
        agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
        agent["tts"] = {"kind": "local", "provider": "local_piper", "model": imported["id"]}
        agent["first_message"] = "Bună ziua, aici Ana."
        agent["advanced"]["opening"] = "fixed"
        stored = await b.call("agent_create", {"input": agent})

        # The copy started without the onnxruntime beside its sherpa-onnx library: a voice test
        # hears its caller through the energy detector, and says why; the local voices say the
        # library can't be loaded. Copied back, both take it at their next use, without a restart.
        # (The voice test needs the local server: on a port of its own, beside other tests' servers.)
        server_port = free_tcp_port()
        await b.call("settings_update", {"patch": {"server_port": server_port}})
        server = await b.poll("server_status", {}, lambda st: st["running"] and st["port"] == server_port)
        if not server["running"] or server["port"] != server_port:
            fail(f"the local server did not move to {server_port}: {server}", log)
        why = await voice_test_detector(b, log, stored["id"])
        if not why or "libonnxruntime.so: cannot open shared object file" not in why:
            fail(f"without the runtime the voice test's detector: {why!r}", log)
        try:
            await b.call("provider_voice_preview", {"stage": {"kind": "local", "provider": "local_supertonic",
                                                              "model": "supertonic-3", "voice": "0"},
                                                    "language": "ro-RO", "text": "Bună ziua.", "speed": None})
            fail("a local voice spoke without the library's runtime", log)
        except RuntimeError as e:
            if "'code': 'provider'" not in str(e) or "sherpa-onnx" not in str(e):
                fail(f"the voice without the library's runtime: {e}", log)
        shutil.copy2(runtime_aside, os.path.join(copy, "resources", "libonnxruntime.so"))
        why = await voice_test_detector(b, log, stored["id"])
        if why is not None:
            fail(f"the voice test after the runtime came back went without the speech model: {why}", log)

        samples = [({"kind": "local", "provider": "local_kokoro", "model": "kokoro-82m-v1", "voice": "af_heart"},
                    "en-US", "Hello world.", 24000),
                   ({"kind": "local", "provider": "local_supertonic", "model": "supertonic-3", "voice": "0"},
                    "ro-RO", "Bună ziua.", 44100),
                   ({"kind": "local", "provider": "local_piper", "model": "piper-ro_RO-mihai-medium", "voice": None},
                    "ro-RO", "Bună ziua.", 22050)]
        for stage, language, line, rate in samples:
            preview = await b.call("provider_voice_preview", {"stage": stage, "language": language, "text": line,
                                                              "speed": None})
            if preview["sample_rate"] != rate or preview["duration_ms"] <= 0:
                fail(f"{stage['provider']} sample {preview['sample_rate']} Hz, {preview['duration_ms']} ms", log)

        started = await b.call("test_chat_start", {"request": {
            "agent_id": stored["id"], "draft": None, "speak": True, "caller_number": None}})
        call_id = started["call_id"]
        audio = lambda: [p for p in b.named("call:audio") if p["call_id"] == call_id]
        await b.until("the greeting turn", lambda: [t for t in b.turns(call_id) if t["role"] == "agent"])
        heard = len(audio())
        await b.call("test_chat_send", {"session_id": started["session_id"], "text": "Aș vrea o programare."})
        await b.until("the spoken answer", lambda: any(t["role"] == "agent" and t["text"] == "Sigur, vă ajut cu plăcere."
                                                       for t in b.turns(call_id)) and len(audio()) > heard)
        await b.call("test_stop", {"session_id": started["session_id"]})
        await b.ended(call_id)
        if max(abs(s) for s in pcm_of(audio())) < 1000:
            fail("the agent is silent", log)

        # The knowledge base: E5 downloaded, then the Ollama embedding model.
        doc = await b.call("doc_create", {"name": "Tarife", "folder_id": None, "content":
                                          "# Consultații\n\nConsultația de cardiologie costă 250 de lei.\n"})
        await b.until("indexed with E5", lambda: [p for p in b.named("knowledge:progress")
                                                  if p["doc_id"] == doc["id"] and p["status"] == "indexed"])
        stats = await b.call("knowledge_stats", {})
        if stats["embedding_model"] != "Multilingual E5 small · local":
            fail(f"stats {stats}", log)
        hits = await b.call("knowledge_search", {"query": "cât costă cardiologia", "agent_id": None, "limit": None})
        if not hits or hits[0]["doc_id"] != doc["id"]:
            fail(f"search with E5: {hits}", log)

        await b.call("local_download", {"id": "ollama:bge-m3"})
        await b.until("the Ollama pull", lambda: [p for p in b.named("local:progress")
                                                  if p["id"] == "ollama:bge-m3" and p["state"] == "done"])
        stats = await b.poll("knowledge_stats", {}, lambda s: s["embedding_model"] == "bge-m3 · Ollama"
                             and s["chunks"] >= 1, 60)
        if stats["embedding_model"] != "bge-m3 · Ollama":
            fail(f"the downloaded embedding model is not used: {stats}", log)
        await b.until("re-indexed with Ollama", lambda: [p for p in b.named("knowledge:progress")
                                                         if p["doc_id"] == doc["id"] and p["status"] == "indexed"][1:])
        hits = await b.call("knowledge_search", {"query": "cât costă cardiologia", "agent_id": None, "limit": None})
        if not hits or hits[0]["doc_id"] != doc["id"]:
            fail(f"search with Ollama: {hits}", log)
        with open(os.path.join(links["host"], "bodies.log"), "rb") as f:
            if b'"model":"bge-m3:latest"' not in f.read():
                fail("no embedding request to the Ollama model", log)
    print(f"ok (five engines downloaded and used from a copy of the program in {copy})")


def main():
    binary, models = sys.argv[1], sys.argv[2]
    subprocess.run(["/usr/bin/python3", MAKE, "all", models], check=True)
    work = tempfile.mkdtemp(prefix="vortell-local-models-e2e-")
    server = None
    try:
        host_dir = f"{work}/host"
        catalog = publish(host_dir, models)
        with open(f"{work}/catalog.json", "w") as f:
            json.dump(catalog, f)
        # The voice as a download cache keeps it: blobs named by hash, links carrying the names.
        os.makedirs(f"{work}/cache/blobs")
        os.makedirs(f"{work}/cache/snapshot")
        shutil.copy(f"{models}/piper/model.onnx", f"{work}/cache/blobs/5be3c1")
        shutil.copy(f"{models}/piper/voice.onnx.json", f"{work}/cache/blobs/9d0e47")
        os.symlink("../blobs/5be3c1", f"{work}/cache/snapshot/Ana Voice.onnx")
        os.symlink("../blobs/9d0e47", f"{work}/cache/snapshot/Ana Voice.onnx.json")
        copy = install_copy(binary, f"{work}/app")
        # The runtime the sherpa-onnx library loads from beside itself, moved away before the start.
        runtime_aside = f"{work}/libonnxruntime.so"
        shutil.move(f"{work}/app/resources/libonnxruntime.so", runtime_aside)

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Local)
        server.daemon_threads = True
        server.dir = host_dir
        threading.Thread(target=server.serve_forever, daemon=True).start()
        port = server.server_address[1]
        links = {"voice": f"{work}/cache/snapshot/Ana Voice.onnx", "host": host_dir}
        run_app(copy, "vortell-local-models-",
                lambda url, log: scenario(url, log, port, os.path.dirname(copy), links, runtime_aside),
                env={"VORTELL_TEST_PROVIDER_BASE": f"model_host=http://127.0.0.1:{port}",
                     "VORTELL_TEST_LOCAL_CATALOG": f"{work}/catalog.json"})
    finally:
        if server:
            server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
