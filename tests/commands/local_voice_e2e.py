#!/usr/bin/python3
"""A chat test of an agent that speaks with a local voice and listens with a local recogniser,
in one running application, with no cloud key.

  local_voice_e2e.py <vortell binary>

The models folder of a fresh data folder is given, before the start, what a finished download
leaves there (tests/local_models/make_models.py makes the random-weight files): a Whisper model
("whisper-base") and a prepared Piper voice ("piper-ro_RO-mihai-medium") with the shared phoneme
data (Debian's espeak-ng data). A fake OpenAI-compatible server stands in for the local language
model. Then, through the test transport: the local providers are offered (no longer "coming
soon"), an agent with local_whisper / local_piper and a fixed greeting runs "test_chat_start" with
speech on, and its greeting arrives as "call:audio" events: real PCM made by sherpa-onnx.
"""
import base64
import json
import os
import shutil
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "local_models"))
import make_models  # noqa: E402
from e2e_support import Model, bridge, fail, run_app, serving  # noqa: E402

ESPEAK = "/usr/lib/x86_64-linux-gnu/espeak-ng-data"
VOICE = "piper-ro_RO-mihai-medium"


def write_marker(folder, marker):
    with open(os.path.join(folder, ".ready.json"), "w") as f:
        json.dump(marker, f)


def install_models(models):
    """What a download of each model leaves in the models folder."""
    import onnx
    whisper = os.path.join(models, "whisper-base")
    os.makedirs(whisper)
    make_models.write_whisper(os.path.join(whisper, "model.bin"), "tiny", ["bună", "ziua"])
    write_marker(whisper, {"id": "whisper-base", "kind": "stt", "engine": "whisper", "name": "Whisper base",
                           "size_bytes": 1})
    voice = os.path.join(models, VOICE)
    make_models.write_piper(voice)
    # The prepared voice: the metadata sherpa-onnx reads, and the token table.
    net = onnx.load(os.path.join(voice, "model.onnx"))
    for k, v in [("model_type", "vits"), ("comment", "piper"), ("language", "Romanian"), ("voice", "ro"),
                 ("has_espeak", "1"), ("n_speakers", "1"), ("sample_rate", "22050")]:
        e = net.metadata_props.add()
        e.key, e.value = k, v
    onnx.save(net, os.path.join(voice, "voice.onnx"))
    os.remove(os.path.join(voice, "model.onnx"))
    config = json.load(open(os.path.join(voice, "voice.onnx.json"), encoding="utf-8"))
    rows = sorted(((s, ids[0]) for s, ids in config["phoneme_id_map"].items() if len(s) == 1 and ids),
                  key=lambda r: r[1])
    with open(os.path.join(voice, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write("".join("%s %d\n" % r for r in rows))
    write_marker(voice, {"id": VOICE, "kind": "tts", "engine": "piper", "name": "Mihai (română)", "size_bytes": 1,
                         "language": "ro-RO"})
    shared = os.path.join(models, "_shared")
    shutil.copytree(ESPEAK, os.path.join(shared, "espeak-ng-data"))
    with open(os.path.join(shared, ".espeak-ready"), "w") as f:
        f.write("ok")


async def scenario(url, log, model):
    async with bridge(url) as b:
        listed = await b.call("provider_list", {})
        offered = {p["id"]: p for p in listed}
        for pid in ("local_whisper", "local_piper", "local_kokoro", "local_supertonic"):
            if pid not in offered or offered[pid].get("coming_soon"):
                fail(f"{pid} is not offered: {offered.get(pid)}", log)
        await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{model}/v1"}})
        agent = await b.call("agent_blank", {"name": "Ana"})
        agent["stt"] = {"kind": "local", "provider": "local_whisper", "model": "whisper-base"}
        agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
        agent["tts"] = {"kind": "local", "provider": "local_piper", "model": VOICE}
        agent["first_message"] = "Bună ziua, aici Ana. Cu ce vă pot ajuta?"
        agent["advanced"]["opening"] = "fixed"
        stored = await b.call("agent_create", {"input": agent})
        started = await b.call("test_chat_start", {"request": {
            "agent_id": stored["id"], "draft": None, "speak": True, "caller_number": None}})
        call_id = started["call_id"]
        audio = lambda: [p for p in b.named("call:audio") if p["call_id"] == call_id]
        # Both sentences of the greeting are spoken (a chunk per sentence, cut into frames).
        await b.until("the spoken greeting", lambda: sum(len(base64.b64decode(p["pcm16_b64"])) // 2 for p in audio())
                      > 16000 * 0.5)
        # The greeting's turn is recorded once it has been spoken.
        await b.until("the greeting turn", lambda: [t for t in b.turns(call_id) if t["role"] == "agent"])
        turns = b.turns(call_id)
        await b.call("test_stop", {"session_id": started["session_id"]})
        await b.ended(call_id)

    frames = audio()
    rates = {p["sample_rate"] for p in frames}
    pcm = b"".join(base64.b64decode(p["pcm16_b64"]) for p in frames)
    samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
    if rates != {16000}:
        fail(f"sample rates {rates}", log)
    if max(abs(s) for s in samples) < 1000:
        fail("the greeting is silent", log)
    if not any(t["role"] == "agent" and t["text"].startswith("Bună ziua, aici Ana") for t in turns):
        fail(f"greeting turn {turns}", log)
    print(f"ok ({len(samples)} samples of greeting at 16 kHz from the local voice)")


def main():
    with serving(Model) as (model,):
        run_app(sys.argv[1], "vortell-local-voice-", lambda url, log: scenario(url, log, model.server_address[1]),
                prepare=lambda root: install_models(os.path.join(root, "data", "vortell", "models")))


if __name__ == "__main__":
    main()
