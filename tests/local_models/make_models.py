#!/usr/bin/python3
"""Random-weight models in the exact file formats the local engines load.

  make_models.py whisper <out.bin> [--size tiny|base|small] [--words "bună ziua"]
  make_models.py all <folder>      the shared test set (see write_all), made once per folder

No registry carries real weights, so the tests and benchmarks make their own. Random weights cost
the same compute as trained ones; a few are set by hand so that a run is deterministic:

whisper: a GGML file as whisper.cpp's converter writes it (magic, hyper-parameters, mel filters,
  the 50,257 byte-level tokens, then every tensor with f16 matrices and f32 vectors). The
  decoder's positional embedding points, position by position, at the embedding of the next
  word of `--words`, then at end-of-text, and every other token's embedding is tiny: a greedy or
  beam decode then writes exactly those words whatever the audio (the words are placed from the
  first text position after [start, language, task, no-timestamps]). "tiny" is one layer of
  width 8 (plumbing); "base" and "small" have the published dimensions (benchmarks).
"""
import json
import os
import struct
import sys

import numpy as np

WHISPER_SIZES = {
    # state, heads, layers
    "tiny": (8, 1, 1),
    "base": (512, 8, 6),
    "small": (768, 12, 12),
}
N_VOCAB = 51865  # multilingual: 50,257 text tokens, then the special tokens
N_TEXT_TOKENS = 50257
EOT = 50257
FIRST_TEXT_POSITION = 4  # after <|startoftranscript|> <|ro|> <|transcribe|> <|notimestamps|>


def whisper_vocab(words):
    """The byte-level vocabulary: the tokens whisper.cpp looks up by text, the words, fillers."""
    vocab = [b"tok%d" % i for i in range(N_TEXT_TOKENS)]
    for c in range(33, 127):  # printable ASCII, so that recognition hints can be tokenized
        vocab[c] = bytes([c])
    fixed = [b" ", b" -", b" '", b"-", b"'"]
    for i, t in enumerate(fixed):
        vocab[220 + i] = t
    ids = []
    for i, w in enumerate(words):
        vocab[1000 + i] = (" " + w).encode("utf-8")
        ids.append(1000 + i)
    return vocab, ids


def write_whisper(path, size="tiny", words=("bună", "ziua")):
    state, heads, layers = WHISPER_SIZES[size]
    n_audio_ctx, n_text_ctx, n_mels = 1500, 448, 80
    rng = np.random.default_rng(7)
    vocab, word_ids = whisper_vocab(list(words))

    tensors = []

    def f32(name, shape, scale=0.02):
        tensors.append((name, (rng.standard_normal(shape) * scale).astype(np.float32)))

    def f16(name, shape, scale=0.02):
        tensors.append((name, (rng.standard_normal(shape) * scale).astype(np.float16)))

    def const(name, value, dtype=np.float32):
        tensors.append((name, value.astype(dtype)))

    # Shapes are numpy shapes (outermost first), as the converter writes them.
    f32("encoder.positional_embedding", (n_audio_ctx, state))
    f16("encoder.conv1.weight", (state, n_mels, 3))
    f32("encoder.conv1.bias", (state, 1))
    f16("encoder.conv2.weight", (state, state, 3))
    f32("encoder.conv2.bias", (state, 1))
    for i in range(layers):
        p = "encoder.blocks.%d." % i
        block(p, state, f16, f32, const, cross=False)
    const("encoder.ln_post.weight", np.ones(state))
    const("encoder.ln_post.bias", np.zeros(state))

    # The decoder writes `words`, then end-of-text: position p carries the direction of the token
    # due at p; every other token's embedding is tiny.
    emb = (rng.standard_normal((N_VOCAB, state)) * 0.001).astype(np.float32)
    targets = word_ids + [EOT]
    dirs = orthogonal_directions(len(targets), state, rng)
    for t, d in zip(targets, dirs):
        emb[t] = d
    pos = (rng.standard_normal((n_text_ctx, state)) * 0.001).astype(np.float32)
    for p in range(n_text_ctx):
        k = min(max(p - FIRST_TEXT_POSITION + 1, 0), len(targets) - 1)
        pos[p] = dirs[k] * 10.0
    const("decoder.positional_embedding", pos)
    const("decoder.token_embedding.weight", emb, np.float16)
    for i in range(layers):
        p = "decoder.blocks.%d." % i
        block(p, state, f16, f32, const, cross=True)
    const("decoder.ln.weight", np.ones(state))
    const("decoder.ln.bias", np.zeros(state))

    with open(path, "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))
        out.write(struct.pack("<11i", N_VOCAB, n_audio_ctx, state, heads, layers, n_text_ctx, state, heads,
                              layers, n_mels, 1))
        out.write(struct.pack("<2i", n_mels, 201))
        out.write((np.abs(rng.standard_normal((n_mels, 201))) * 0.01).astype(np.float32).tobytes())
        out.write(struct.pack("<i", len(vocab)))
        for t in vocab:
            out.write(struct.pack("<I", len(t)))
            out.write(t)
        for name, data in tensors:
            if name.endswith("conv1.bias") or name.endswith("conv2.bias"):
                shape = data.shape
            else:
                shape = data.shape
            n_dims = len(shape)
            ttype = 1 if data.dtype == np.float16 else 0
            key = name.encode()
            out.write(struct.pack("<3i", n_dims, len(key), ttype))
            for d in reversed(shape):
                out.write(struct.pack("<i", d))
            out.write(key)
            out.write(np.ascontiguousarray(data).tobytes())


def orthogonal_directions(n, dim, rng):
    """`n` unit vectors of zero mean, pairwise orthogonal (layer norm keeps them apart)."""
    if n > dim - 1:
        raise SystemExit("too many words for a model of width %d" % dim)
    basis = rng.standard_normal((dim, n))
    basis -= basis.mean(axis=0, keepdims=True)
    q, _ = np.linalg.qr(basis)
    q -= q.mean(axis=0, keepdims=True)
    q, _ = np.linalg.qr(q)
    out = []
    for k in range(n):
        v = q[:, k] - q[:, k].mean()
        out.append((v / np.linalg.norm(v) * np.sqrt(dim)).astype(np.float32))
    return out


def block(p, state, f16, f32, const, cross):
    """One transformer block; the decoder's outputs into the residual stream are kept small so the
    positional embedding decides the next token."""
    out_scale = 0.0001 if cross else 0.02
    const(p + "attn_ln.weight", np.ones(state))
    const(p + "attn_ln.bias", np.zeros(state))
    f16(p + "attn.query.weight", (state, state))
    f32(p + "attn.query.bias", (state,))
    f16(p + "attn.key.weight", (state, state))
    f16(p + "attn.value.weight", (state, state))
    f32(p + "attn.value.bias", (state,))
    f16(p + "attn.out.weight", (state, state), out_scale)
    f32(p + "attn.out.bias", (state,), out_scale)
    if cross:
        const(p + "cross_attn_ln.weight", np.ones(state))
        const(p + "cross_attn_ln.bias", np.zeros(state))
        f16(p + "cross_attn.query.weight", (state, state))
        f32(p + "cross_attn.query.bias", (state,))
        f16(p + "cross_attn.key.weight", (state, state))
        f16(p + "cross_attn.value.weight", (state, state))
        f32(p + "cross_attn.value.bias", (state,))
        f16(p + "cross_attn.out.weight", (state, state), out_scale)
        f32(p + "cross_attn.out.bias", (state,), out_scale)
    const(p + "mlp_ln.weight", np.ones(state))
    const(p + "mlp_ln.bias", np.zeros(state))
    f16(p + "mlp.0.weight", (4 * state, state))
    f32(p + "mlp.0.bias", (4 * state,))
    f16(p + "mlp.2.weight", (state, 4 * state), out_scale)
    f32(p + "mlp.2.bias", (state,), out_scale)


# ---- voices (ONNX with the metadata sherpa-onnx reads) ----------------------------------------

PIPER_SYMBOLS = ["_", "^", "$", " ", "!", ",", ".", "?"] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + [
    "ə", "ɛ", "ɨ", "ʃ", "ʒ", "ʦ", "ʧ", "ɡ", "ˈ", "ˌ", "ː", "ɾ", "ŋ", "ɲ", "ʲ", "ɔ", "ɪ", "ʊ", "æ", "ɑ", "ð", "θ",
    "ɹ", "ɐ", "ʌ", "ɜ", "ɚ", "ʔ", "ɫ", "ɒ", "ᵻ", "ɵ", "ɘ", "ø", "œ", "y", "ç", "β", "χ", "ʁ", "ɣ", "ʎ", "ʏ"]


def onnx_model(nodes, inputs, outputs, initializers, metadata=None, opset=13):
    from onnx import helper
    graph = helper.make_graph(nodes, "voice", inputs, outputs, initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    for k, v in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = k, str(v)
    return model


def piper_network(n_symbols, samples_per_token=256, rng=None):
    """input [1, N] int64, input_lengths [1] int64, scales [3] float -> output [1, 1, N*samples].
    Each phoneme id becomes a burst of a tone: audible, deterministic, shaped like speech."""
    from onnx import TensorProto, helper, numpy_helper
    rng = rng or np.random.default_rng(3)
    t = np.arange(samples_per_token) / 22050.0
    table = np.stack([0.4 * np.sin(2 * np.pi * (180 + 7 * i) * t) * np.hanning(samples_per_token)
                      for i in range(n_symbols)]).astype(np.float32)
    nodes = [
        helper.make_node("Gather", ["table", "input"], ["frames"], axis=0),
        helper.make_node("Reshape", ["frames", "shape"], ["flat"]),
        helper.make_node("ReduceSum", ["scales"], ["scale_sum"], keepdims=0),
        helper.make_node("Mul", ["scale_sum", "zero"], ["scale_zero"]),
        helper.make_node("Cast", ["input_lengths"], ["lengths_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["lengths_f"], ["lengths_sum"], keepdims=0),
        helper.make_node("Mul", ["lengths_sum", "zero"], ["lengths_zero"]),
        helper.make_node("Add", ["flat", "scale_zero"], ["with_scale"]),
        helper.make_node("Add", ["with_scale", "lengths_zero"], ["output"]),
    ]
    inits = [numpy_helper.from_array(table, "table"),
             numpy_helper.from_array(np.array([1, 1, -1], dtype=np.int64), "shape"),
             numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero")]
    inputs = [helper.make_tensor_value_info("input", TensorProto.INT64, [1, "n"]),
              helper.make_tensor_value_info("input_lengths", TensorProto.INT64, [1]),
              helper.make_tensor_value_info("scales", TensorProto.FLOAT, [3])]
    outputs = [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, "t"])]
    return onnx_model(nodes, inputs, outputs, inits)


def write_piper(folder, language="ro_RO", name="Romanian", espeak="ro", sample_rate=22050, bench=False):
    """A voice as the catalogue publishes it: "model.onnx" (the bare network, no metadata) and
    "voice.onnx.json"."""
    os.makedirs(folder, exist_ok=True)
    ids = {s: [i] for i, s in enumerate(PIPER_SYMBOLS)}
    config = {
        "audio": {"sample_rate": sample_rate, "quality": "medium"},
        "espeak": {"voice": espeak},
        "language": {"code": language, "name_english": name, "family": "x", "region": "y"},
        "inference": {"noise_scale": 0.667, "length_scale": 1, "noise_w": 0.8},
        "phoneme_type": "espeak",
        "phoneme_id_map": ids,
        "num_symbols": len(PIPER_SYMBOLS),
        "num_speakers": 1,
        "speaker_id_map": {},
    }
    with open(os.path.join(folder, "voice.onnx.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)
    net = piper_bench_network(len(PIPER_SYMBOLS))[0] if bench else piper_network(len(PIPER_SYMBOLS))
    with open(os.path.join(folder, "model.onnx"), "wb") as f:
        f.write(net.SerializeToString())


KOKORO_VOICES = ("af_alloy af_aoede af_bella af_heart af_jessica af_kore af_nicole af_nova af_river af_sarah af_sky "
                 "am_adam am_echo am_eric am_fenrir am_liam am_michael am_onyx am_puck am_santa bf_alice bf_emma "
                 "bf_isabella bf_lily bm_daniel bm_fable bm_george bm_lewis ef_dora em_alex ff_siwis hf_alpha "
                 "hf_beta hm_omega hm_psi if_sara im_nicola jf_alpha jf_gongitsune jf_nezumi jf_tebukuro jm_kumo "
                 "pf_dora pm_alex pm_santa zf_xiaobei zf_xiaoni zf_xiaoxiao zf_xiaoyi zm_yunjian zm_yunxi zm_yunxia "
                 "zm_yunyang em_santa").split()
KOKORO_SYMBOLS = ["$", ";", ":", ",", ".", "!", "?", " "] + [chr(c) for c in range(97, 123)] + list(
    "ɑɐɒæəɘɚɛɜɝɞɨɪʊʌɔœøɯɵɤɣχʁʃʒʧʤθðŋɲɹɾɫʔˈˌːɡʎβçɕʑɟʝɬɮʂʐʋɥɰᵻ")


# Style vectors per voice: the published model has one per utterance length up to 510 tokens; the
# plumbing model keeps the first 64 (the tests' sentences are shorter), a tenth of the file.
KOKORO_TEST_STYLES = 64


def kokoro_network(n_tokens):
    """tokens [1, N] int64, style [1, 256], speed [1] -> audio [T] at 24 kHz."""
    from onnx import TensorProto, helper, numpy_helper
    t = np.arange(300) / 24000.0
    table = np.stack([0.4 * np.sin(2 * np.pi * (150 + 5 * i) * t) * np.hanning(300)
                      for i in range(n_tokens)]).astype(np.float32)
    nodes = [helper.make_node("Gather", ["table", "tokens"], ["fr"], axis=0),
             helper.make_node("Reshape", ["fr", "shape"], ["flat"]),
             helper.make_node("ReduceSum", ["style"], ["ss"], keepdims=0),
             helper.make_node("ReduceSum", ["speed"], ["sp"], keepdims=0),
             helper.make_node("Mul", ["ss", "zero"], ["z1"]), helper.make_node("Mul", ["sp", "zero"], ["z2"]),
             helper.make_node("Add", ["flat", "z1"], ["a1"]), helper.make_node("Add", ["a1", "z2"], ["audio"])]
    inits = [numpy_helper.from_array(table, "table"), numpy_helper.from_array(np.array([-1], dtype=np.int64), "shape"),
             numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero")]
    ins = [helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "n"]),
           helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, 256]),
           helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1])]
    outs = [helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["t"])]
    meta = {"model_type": "kokoro", "sample_rate": 24000, "version": 2, "n_speakers": len(KOKORO_VOICES),
            "style_dim": "%d,1,256" % KOKORO_TEST_STYLES, "has_espeak": 1, "speaker_names": ",".join(KOKORO_VOICES)}
    return onnx_model(nodes, ins, outs, inits, meta)


def write_kokoro(folder, espeak_data, bench=False, dictionaries=None):
    """The unpacked model folder; `espeak_data` is copied in as its own phoneme data (only the
    dictionaries of the languages named in `dictionaries`, when given)."""
    import shutil
    os.makedirs(folder, exist_ok=True)
    net = kokoro_bench_network(len(KOKORO_SYMBOLS))[0] if bench else kokoro_network(len(KOKORO_SYMBOLS))
    with open(os.path.join(folder, "model.onnx"), "wb") as f:
        f.write(net.SerializeToString())
    styles = 510 if bench else KOKORO_TEST_STYLES
    np.random.default_rng(1).standard_normal((len(KOKORO_VOICES), styles, 1, 256)).astype(np.float32).tofile(
        os.path.join(folder, "voices.bin"))
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write("".join("%s %d\n" % (s, i) for i, s in enumerate(KOKORO_SYMBOLS)))
    with open(os.path.join(folder, "lexicon-us-en.txt"), "w", encoding="utf-8") as f:
        f.write("hello h ə l ˈ o\nworld w ˈ ɜ ː l d\n")
    with open(os.path.join(folder, "LICENSE"), "w") as f:
        f.write("test\n")
    keep = None if dictionaries is None else {d + "_dict" for d in dictionaries}
    skip = (lambda _, names: [n for n in names if n.endswith("_dict") and n not in keep]) if keep else None
    shutil.copytree(espeak_data, os.path.join(folder, "espeak-ng-data"), dirs_exist_ok=True, ignore=skip)


def tar_bz2(folder, archive, top, extra=()):
    """`folder`'s files under the top folder `top` (as the release archives are laid out)."""
    import tarfile
    with tarfile.open(archive, "w:bz2") as tar:
        tar.add(folder, arcname=top)
        for name, data in extra:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            import io
            tar.addfile(info, io.BytesIO(data))


# ---- benchmark-sized voices --------------------------------------------------------------------
#
# The published voices are VITS / StyleTTS2 / flow-matching networks whose cost is dominated by a
# convolutional decoder. These stand-ins keep the published parameter counts with a HiFi-GAN-style
# decoder (an up-sampling stack with multi-receptive-field residual blocks), so a run costs what a
# run of the real network of that size costs, give or take the architecture's details.

class Builder:
    def __init__(self, seed):
        self.nodes, self.inits, self.rng, self.n, self.params = [], [], np.random.default_rng(seed), 0, 0

    def name(self, base):
        self.n += 1
        return "%s_%d" % (base, self.n)

    def weight(self, shape, scale=None):
        from onnx import numpy_helper
        fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 1
        w = (self.rng.standard_normal(shape) * (scale or 1.0 / np.sqrt(max(fan_in, 1)))).astype(np.float32)
        n = self.name("w")
        self.inits.append(numpy_helper.from_array(w, n))
        self.params += w.size
        return n

    def const(self, value, dtype=np.float32):
        from onnx import numpy_helper
        n = self.name("c")
        self.inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), n))
        return n

    def op(self, kind, inputs, **attrs):
        from onnx import helper
        out = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def conv(self, x, cin, cout, k, dilation=1):
        pad = dilation * (k - 1) // 2
        return self.op("Conv", [x, self.weight((cout, cin, k)), self.weight((cout,), 0.01)], dilations=[dilation],
                       pads=[pad, pad], kernel_shape=[k])

    def up(self, x, cin, cout, k, stride):
        pad = (k - stride) // 2
        return self.op("ConvTranspose", [x, self.weight((cin, cout, k)), self.weight((cout,), 0.01)],
                       strides=[stride], pads=[pad, pad], kernel_shape=[k])

    def lrelu(self, x):
        return self.op("LeakyRelu", [x], alpha=0.1)

    def decoder(self, x, cin, channels, rates, kernels=(3, 7, 11), dilations=(1, 3, 5)):
        """conv_pre, then per rate: up-sample (channels halve) and the averaged residual blocks."""
        x = self.conv(x, cin, channels, 7)
        c = channels
        for r in rates:
            x = self.up(self.lrelu(x), c, c // 2, 2 * r, r)
            c //= 2
            outs = []
            for k in kernels:
                y = x
                for d in dilations:
                    t = self.conv(self.lrelu(y), c, c, k, d)
                    t = self.conv(self.lrelu(t), c, c, k, 1)
                    y = self.op("Add", [y, t])
                outs.append(y)
            x = outs[0]
            for o in outs[1:]:
                x = self.op("Add", [x, o])
            x = self.op("Mul", [x, self.const(1.0 / len(outs))])
        x = self.conv(self.lrelu(x), c, 1, 7)
        return self.op("Tanh", [x])

    def frames(self, ids, vocab, width, per_token):
        """Token ids [1, N] -> frames [1, width, N * per_token] (each token held `per_token` frames)."""
        e = self.op("Gather", [self.weight((vocab, width), 1.0), ids], axis=0)
        e = self.op("Transpose", [e], perm=[0, 2, 1])
        e = self.op("Unsqueeze", [e, self.const([3], np.int64)])
        e = self.op("Expand", [e, self.const([1, 1, 1, per_token], np.int64)])
        return self.op("Reshape", [e, self.const([1, width, -1], np.int64)])

    def mlp_stack(self, x, width, layers):
        """A text encoder's weight: `layers` feed-forward blocks over [1, width, T] (1x1 convolutions)."""
        for _ in range(layers):
            h = self.op("Relu", [self.conv(x, width, 4 * width, 1)])
            x = self.op("Add", [x, self.conv(h, 4 * width, width, 1)])
        return x


def piper_bench_network(n_symbols):
    """Piper medium: about 15 M parameters, 22,050 Hz, 256 samples per frame."""
    from onnx import TensorProto, helper
    b = Builder(21)
    x = b.frames("input", n_symbols, 192, 6)
    x = b.mlp_stack(x, 192, 6)
    wav = b.decoder(x, 192, 512, (8, 8, 2, 2))
    wav = b.op("Add", [wav, b.op("Mul", [b.op("ReduceSum", ["scales"], keepdims=0), b.const(0.0)])])
    b.nodes.append(helper.make_node("Cast", ["input_lengths"], ["unused_len"], to=TensorProto.FLOAT))
    out = b.op("Add", [wav, b.op("Mul", [b.op("ReduceSum", ["unused_len"], keepdims=0), b.const(0.0)])])
    b.nodes.append(helper.make_node("Identity", [out], ["output"]))
    ins = [helper.make_tensor_value_info("input", TensorProto.INT64, [1, "n"]),
           helper.make_tensor_value_info("input_lengths", TensorProto.INT64, [1]),
           helper.make_tensor_value_info("scales", TensorProto.FLOAT, [3])]
    outs = [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, "t"])]
    return onnx_model(b.nodes, ins, outs, b.inits), b.params


def kokoro_bench_network(n_tokens):
    """Kokoro 82M: about 82 M parameters, 24,000 Hz, 300 samples per frame."""
    from onnx import TensorProto, helper
    b = Builder(22)
    x = b.frames("tokens", n_tokens, 512, 8)
    x = b.mlp_stack(x, 512, 10)
    style = b.op("ReduceMean", ["style"], axes=[1], keepdims=1)
    x = b.op("Add", [x, b.op("Unsqueeze", [style, b.const([2], np.int64)])])
    wav = b.decoder(x, 512, 1024, (10, 6, 5), kernels=(3, 7, 11))
    wav = b.op("Add", [wav, b.op("Mul", [b.op("ReduceSum", ["speed"], keepdims=0), b.const(0.0)])])
    b.nodes.append(helper.make_node("Reshape", [wav, b.const([-1], np.int64)], ["audio"]))
    ins = [helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "n"]),
           helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, 256]),
           helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1])]
    outs = [helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["t"])]
    meta = {"model_type": "kokoro", "sample_rate": 24000, "version": 2, "n_speakers": len(KOKORO_VOICES),
            "style_dim": "510,1,256", "has_espeak": 1, "speaker_names": ",".join(KOKORO_VOICES)}
    return onnx_model(b.nodes, ins, outs, b.inits, meta), b.params


# Supertonic: four networks, a configuration, a character index and the voices' styles.
SUP_LATENT, SUP_CCF, SUP_CHUNK, SUP_TTL, SUP_DP = 24, 6, 512, (50, 256), (8, 16)


def supertonic_networks(vocab=512, width=256, hop=SUP_CHUNK * SUP_CCF):
    from onnx import TensorProto, helper, numpy_helper
    F, I = TensorProto.FLOAT, TensorProto.INT64
    C = SUP_LATENT * SUP_CCF
    rng = np.random.default_rng(5)
    vi = helper.make_tensor_value_info
    init = numpy_helper.from_array
    zero = init(np.array(0.0, dtype=np.float32), "zero")

    def zeros_of(names):
        nodes = []
        for n in names:
            nodes += [helper.make_node("ReduceSum", [n], [n + "_s"], keepdims=0),
                      helper.make_node("Mul", [n + "_s", "zero"], [n + "_z"])]
        return nodes

    # duration [1] in seconds: 70 ms per character.
    dp_nodes = [helper.make_node("Cast", ["text_ids"], ["ids_f"], to=F)] + zeros_of(["ids_f", "style_dp"]) + [
        helper.make_node("ReduceSum", ["text_mask"], ["chars"], keepdims=0),
        helper.make_node("Mul", ["chars", "per_char"], ["d0"]),
        helper.make_node("Add", ["d0", "ids_f_z"], ["d1"]),
        helper.make_node("Add", ["d1", "style_dp_z"], ["d2"]),
        helper.make_node("Reshape", ["d2", "one"], ["duration"])]
    dp = onnx_model(dp_nodes,
                    [vi("text_ids", I, [1, "t"]), vi("style_dp", F, [1, *SUP_DP]), vi("text_mask", F, [1, 1, "t"])],
                    [vi("duration", F, [1])],
                    [zero, init(np.array(0.07, dtype=np.float32), "per_char"),
                     init(np.array([1], dtype=np.int64), "one")])
    te_nodes = [helper.make_node("Gather", ["emb", "text_ids"], ["e"], axis=0),
                helper.make_node("Transpose", ["e"], ["et"], perm=[0, 2, 1]),
                helper.make_node("Mul", ["et", "text_mask"], ["em"])] + zeros_of(["style_ttl"]) + [
                helper.make_node("Add", ["em", "style_ttl_z"], ["text_emb"])]
    te = onnx_model(te_nodes,
                    [vi("text_ids", I, [1, "t"]), vi("style_ttl", F, [1, *SUP_TTL]), vi("text_mask", F, [1, 1, "t"])],
                    [vi("text_emb", F, [1, width, "t"])],
                    [zero, init((rng.standard_normal((vocab, width)) * 0.1).astype(np.float32), "emb")])
    ve_nodes = zeros_of(["text_emb", "style_ttl", "text_mask", "current_step", "total_step"]) + [
        helper.make_node("Mul", ["noisy_latent", "half"], ["h"]),
        helper.make_node("Mul", ["h", "latent_mask"], ["hm"]),
        helper.make_node("Add", ["hm", "text_emb_z"], ["a1"]),
        helper.make_node("Add", ["a1", "style_ttl_z"], ["a2"]),
        helper.make_node("Add", ["a2", "text_mask_z"], ["a3"]),
        helper.make_node("Add", ["a3", "current_step_z"], ["a4"]),
        helper.make_node("Add", ["a4", "total_step_z"], ["denoised_latent"])]
    ve = onnx_model(ve_nodes,
                    [vi("noisy_latent", F, [1, C, "l"]), vi("text_emb", F, [1, width, "t"]),
                     vi("style_ttl", F, [1, *SUP_TTL]), vi("latent_mask", F, [1, 1, "l"]),
                     vi("text_mask", F, [1, 1, "t"]), vi("current_step", F, [1]), vi("total_step", F, [1])],
                    [vi("denoised_latent", F, [1, C, "l"])],
                    [zero, init(np.array(0.5, dtype=np.float32), "half")])
    t = np.arange(hop) / 44100.0
    voc_w = np.stack([0.05 * np.sin(2 * np.pi * (120 + 3 * i) * t) for i in range(C)]).astype(np.float32)
    voc_nodes = [helper.make_node("Transpose", ["latent"], ["lt"], perm=[0, 2, 1]),
                 helper.make_node("MatMul", ["lt", "w"], ["frames"]),
                 helper.make_node("Tanh", ["frames"], ["ft"]),
                 helper.make_node("Reshape", ["ft", "shape"], ["wav_tts"])]
    voc = onnx_model(voc_nodes, [vi("latent", F, [1, C, "l"])], [vi("wav_tts", F, [1, "s"])],
                     [init(voc_w, "w"), init(np.array([1, -1], dtype=np.int64), "shape")])
    return dp, te, ve, voc


def supertonic_bench_networks():
    """Supertonic 3 at about its published size (~99 M parameters over the four networks; the
    published ones are 8-bit, these are 32-bit floats): the vector estimator runs once per step
    (5 steps) over the latent, the vocoder once, 3,072 samples per latent frame at 44.1 kHz."""
    from onnx import TensorProto, helper
    F, I = TensorProto.FLOAT, TensorProto.INT64
    vi = helper.make_tensor_value_info
    C = SUP_LATENT * SUP_CCF
    dp, te, _, _ = supertonic_networks()
    b = Builder(31)
    x = b.conv("noisy_latent", C, 768, 1)
    text = b.op("ReduceMean", ["text_emb"], axes=[2], keepdims=1)
    x = b.op("Add", [x, b.conv(text, 256, 768, 1)])
    for _ in range(11):
        x = b.op("Add", [x, b.conv(b.lrelu(x), 768, 768, 5)])
        x = b.mlp_stack(x, 768, 1)
    x = b.conv(x, 768, C, 1)
    x = b.op("Mul", [x, "latent_mask"])
    for n in ("style_ttl", "text_mask", "current_step", "total_step"):
        x = b.op("Add", [x, b.op("Mul", [b.op("ReduceSum", [n], keepdims=0), b.const(0.0)])])
    b.nodes.append(helper.make_node("Identity", [x], ["denoised_latent"]))
    ve = onnx_model(b.nodes, [vi("noisy_latent", F, [1, C, "l"]), vi("text_emb", F, [1, 256, "t"]),
                              vi("style_ttl", F, [1, *SUP_TTL]), vi("latent_mask", F, [1, 1, "l"]),
                              vi("text_mask", F, [1, 1, "t"]), vi("current_step", F, [1]),
                              vi("total_step", F, [1])],
                    [vi("denoised_latent", F, [1, C, "l"])], b.inits)
    params = b.params
    v = Builder(32)
    wav = v.decoder("latent", C, 512, (8, 8, 6, 8))
    v.nodes.append(helper.make_node("Reshape", [wav, v.const([1, -1], np.int64)], ["wav_tts"]))
    voc = onnx_model(v.nodes, [vi("latent", F, [1, C, "l"])], [vi("wav_tts", F, [1, "s"])], v.inits)
    return (dp, te, ve, voc), params + v.params


def write_supertonic(folder, speakers=10, bench=False):
    os.makedirs(folder, exist_ok=True)
    dp, te, ve, voc = supertonic_bench_networks()[0] if bench else supertonic_networks()
    for name, model in [("duration_predictor", dp), ("text_encoder", te), ("vector_estimator", ve), ("vocoder", voc)]:
        with open(os.path.join(folder, name + ".int8.onnx"), "wb") as f:
            f.write(model.SerializeToString())
    with open(os.path.join(folder, "tts.json"), "w") as f:
        json.dump({"ae": {"sample_rate": 44100, "base_chunk_size": SUP_CHUNK},
                   "ttl": {"chunk_compress_factor": SUP_CCF, "latent_dim": SUP_LATENT}}, f)
    index = np.full(65536, -1, dtype=np.int64)
    for i, c in enumerate(range(32, 32 + 480)):
        index[c] = i % 512
    index.tofile(os.path.join(folder, "unicode_indexer.bin"))
    rng = np.random.default_rng(9)
    with open(os.path.join(folder, "voice.bin"), "wb") as f:
        f.write(np.array([speakers, *SUP_TTL, speakers, *SUP_DP], dtype=np.int64).tobytes())
        f.write(rng.standard_normal(speakers * SUP_TTL[0] * SUP_TTL[1]).astype(np.float32).tobytes())
        f.write(rng.standard_normal(speakers * SUP_DP[0] * SUP_DP[1]).astype(np.float32).tobytes())


# ---- Multilingual-E5: config.json, tokenizer.json, model.safetensors -----------------------------

E5_SIZES = {
    # hidden, layers, heads, intermediate, vocab (0: the trained tokenizer's), positions
    "tiny": (32, 2, 4, 64, 0, 514),
    "small": (384, 12, 12, 1536, 250037, 512),
}
E5_CORPUS = [
    "Bună ziua, vă rog să-mi spuneți programul de lucru al magazinului.",
    "Programările se fac de luni până vineri, între orele opt și șaisprezece.",
    "Hello, I would like to book an appointment for next Tuesday morning.",
    "Ciao, vorrei prenotare un tavolo per due persone stasera alle otto.",
    "Hola, quisiera saber el horario de atención al cliente los sábados.",
    "Strada Mihai Eminescu numărul doisprezece, etajul trei, apartamentul nouă.",
    "Clientul a cerut o ofertă pentru montajul ferestrelor din termopan.",
    "passage: query: Ｆｕｌｌｗｉｄｔｈ letters and ﬁ ligatures are normalised.",
]


def train_sentencepiece(folder, vocab_size=150):
    """A unigram SentencePiece model whose ids are those of the tokenizer file: <s> 0, <pad> 1,
    </s> 2, <unk> 3 (XLM-RoBERTa's order), with the standard "nmt_nfkc" character map."""
    import sentencepiece as spm
    corpus = os.path.join(folder, "corpus.txt")
    with open(corpus, "w", encoding="utf-8") as f:
        for i in range(40):
            for line in E5_CORPUS:
                f.write(line + "\n")
    prefix = os.path.join(folder, "sp")
    spm.SentencePieceTrainer.train(input=corpus, model_prefix=prefix, vocab_size=vocab_size, model_type="unigram",
                                   bos_id=0, pad_id=1, eos_id=2, unk_id=3, character_coverage=1.0,
                                   normalization_rule_name="nmt_nfkc", minloglevel=2)
    os.remove(corpus)
    return spm.SentencePieceProcessor(model_file=prefix + ".model")


def tokenizer_json(sp):
    """The tokenizer file as the standard converter writes it for XLM-RoBERTa-style models."""
    import base64
    from sentencepiece import sentencepiece_model_pb2 as pb
    proto = pb.ModelProto()
    proto.ParseFromString(sp.serialized_model_proto())
    vocab = [[p.piece, p.score] for p in proto.pieces]
    specials = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
                 "special": True} for i, t in enumerate(["<s>", "<pad>", "</s>", "<unk>"])]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": specials,
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled",
             "precompiled_charsmap": base64.b64encode(proto.normalizer_spec.precompiled_charsmap).decode()},
            {"type": "Strip", "strip_left": False, "strip_right": True},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": "\u2581"}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "add_prefix_space": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                               "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "▁", "add_prefix_space": True},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab},
    }


def bert_weights(hidden, layers, heads, inter, vocab, positions, rng):
    w = {}

    def t(name, shape, scale=0.05):
        w[name] = (rng.standard_normal(shape) * scale).astype(np.float32)

    t("embeddings.word_embeddings.weight", (vocab, hidden), 0.5)
    t("embeddings.position_embeddings.weight", (positions, hidden), 0.5)
    t("embeddings.token_type_embeddings.weight", (2, hidden), 0.5)
    w["embeddings.LayerNorm.weight"] = (1 + rng.standard_normal(hidden) * 0.1).astype(np.float32)
    t("embeddings.LayerNorm.bias", (hidden,))
    for l in range(layers):
        p = "encoder.layer.%d." % l
        for n in ("attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"):
            t(p + n + ".weight", (hidden, hidden), 0.3)
            t(p + n + ".bias", (hidden,))
        t(p + "intermediate.dense.weight", (inter, hidden), 0.3)
        t(p + "intermediate.dense.bias", (inter,))
        t(p + "output.dense.weight", (hidden, inter), 0.3)
        t(p + "output.dense.bias", (hidden,))
        for n in ("attention.output.LayerNorm", "output.LayerNorm"):
            w[p + n + ".weight"] = (1 + rng.standard_normal(hidden) * 0.1).astype(np.float32)
            t(p + n + ".bias", (hidden,))
    t("pooler.dense.weight", (hidden, hidden))
    t("pooler.dense.bias", (hidden,))
    return w


def write_safetensors(path, tensors):
    header, offset = {"__metadata__": {"format": "pt"}}, 0
    for name, a in tensors.items():
        header[name] = {"dtype": "F32", "shape": list(a.shape), "data_offsets": [offset, offset + a.nbytes]}
        offset += a.nbytes
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for a in tensors.values():
            f.write(np.ascontiguousarray(a).tobytes())


def write_e5(folder, size="tiny"):
    hidden, layers, heads, inter, vocab, positions = E5_SIZES[size]
    os.makedirs(folder, exist_ok=True)
    sp = train_sentencepiece(folder)
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(sp), f, ensure_ascii=False)
    vocab = vocab or sp.get_piece_size()
    config = {"architectures": ["BertModel"], "model_type": "bert", "hidden_size": hidden,
              "num_hidden_layers": layers, "num_attention_heads": heads, "intermediate_size": inter,
              "hidden_act": "gelu", "max_position_embeddings": positions, "type_vocab_size": 2,
              "vocab_size": vocab, "layer_norm_eps": 1e-12, "tokenizer_class": "XLMRobertaTokenizer"}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    write_safetensors(os.path.join(folder, "model.safetensors"),
                      bert_weights(hidden, layers, heads, inter, vocab, positions, np.random.default_rng(11)))


def e5_reference(folder, texts, document):
    """The embeddings computed independently: SentencePiece's own encoder and a numpy BERT."""
    import sentencepiece as spm
    from math import erf, sqrt
    sp = spm.SentencePieceProcessor(model_file=os.path.join(folder, "sp.model"))
    cfg = json.load(open(os.path.join(folder, "config.json")))
    with open(os.path.join(folder, "model.safetensors"), "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    w = {k: np.frombuffer(data[v["data_offsets"][0]:v["data_offsets"][1]], dtype=np.float32).reshape(v["shape"])
         for k, v in header.items() if k != "__metadata__"}
    H, nh, eps = cfg["hidden_size"], cfg["num_attention_heads"], cfg["layer_norm_eps"]
    gelu = np.vectorize(lambda x: 0.5 * x * (1 + erf(x / sqrt(2))))

    def ln(x, g, b):
        m = x.mean(-1, keepdims=True)
        v = ((x - m) ** 2).mean(-1, keepdims=True)
        return (x - m) / np.sqrt(v + eps) * g + b

    out = []
    prefix = "passage: " if document else "query: "
    for text in texts:
        ids = [0] + sp.encode(prefix + text)[:510] + [2]
        L = len(ids)
        x = w["embeddings.word_embeddings.weight"][ids] + w["embeddings.position_embeddings.weight"][:L] + \
            w["embeddings.token_type_embeddings.weight"][0]
        x = ln(x.astype(np.float64), w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"])
        for l in range(cfg["num_hidden_layers"]):
            p = "encoder.layer.%d." % l
            lin = lambda a, n: a @ w[p + n + ".weight"].T.astype(np.float64) + w[p + n + ".bias"]
            q, k, v = lin(x, "attention.self.query"), lin(x, "attention.self.key"), lin(x, "attention.self.value")
            dh = H // nh
            ctx = np.zeros_like(x)
            for h in range(nh):
                sl = slice(h * dh, (h + 1) * dh)
                s = q[:, sl] @ k[:, sl].T / np.sqrt(dh)
                s = np.exp(s - s.max(-1, keepdims=True))
                s /= s.sum(-1, keepdims=True)
                ctx[:, sl] = s @ v[:, sl]
            a = ln(lin(ctx, "attention.output.dense") + x, w[p + "attention.output.LayerNorm.weight"],
                   w[p + "attention.output.LayerNorm.bias"])
            i = gelu(lin(a, "intermediate.dense"))
            x = ln(lin(i, "output.dense") + a, w[p + "output.LayerNorm.weight"], w[p + "output.LayerNorm.bias"])
        v = x.mean(0)
        out.append((v / np.linalg.norm(v)).tolist())
    return out


def write_all(folder):
    """The models every local-models test shares, made once and kept in `folder` (a folder of the
    build tree) until this script changes: a later run, or another test program running at the same
    time (a lock file keeps them apart), finds them ready.

      whisper.bin, whisper-cyrillic.bin    tiny GGML models that say "bună ziua" / "привет мир"
      piper/                               a voice as published: model.onnx + voice.onnx.json
      kokoro/, supertonic/, e5/            the unpacked model folders
      kokoro.tar.bz2, supertonic.tar.bz2   the same as the release archives lay them out
    """
    import fcntl
    import hashlib
    import shutil
    with open(__file__, "rb") as f:
        version = hashlib.sha256(f.read()).hexdigest()
    os.makedirs(folder, exist_ok=True)
    stamp = os.path.join(folder, ".made-by")
    with open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(stamp) as f:
                if f.read() == version:
                    return
        except FileNotFoundError:
            pass
        for entry in os.listdir(folder):
            if entry != ".lock":
                path = os.path.join(folder, entry)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        write_whisper(os.path.join(folder, "whisper.bin"))
        write_whisper(os.path.join(folder, "whisper-cyrillic.bin"), words=["привет", "мир"])
        write_piper(os.path.join(folder, "piper"))
        # The languages the tests speak Kokoro in: English, Italian, Spanish.
        write_kokoro(os.path.join(folder, "kokoro"), "/usr/lib/x86_64-linux-gnu/espeak-ng-data",
                     dictionaries=("en", "it", "es"))
        write_supertonic(os.path.join(folder, "supertonic"))
        write_e5(os.path.join(folder, "e5"))
        tar_bz2(os.path.join(folder, "kokoro"), os.path.join(folder, "kokoro.tar.bz2"), "kokoro-multi-lang-v1_0")
        tar_bz2(os.path.join(folder, "supertonic"), os.path.join(folder, "supertonic.tar.bz2"),
                "sherpa-onnx-supertonic-3-tts-int8-2026-05-11")
        with open(stamp, "w") as f:
            f.write(version)


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    kind, out = argv[1], argv[2]
    opts = dict(zip(argv[3::2], argv[4::2]))
    if kind == "whisper":
        words = opts.get("--words", "bună ziua").split()
        write_whisper(out, opts.get("--size", "tiny"), words)
    elif kind == "piper":
        write_piper(out, opts.get("--language", "ro_RO"), opts.get("--name", "Romanian"), opts.get("--espeak", "ro"),
                    bench=opts.get("--size") == "real")
    elif kind == "supertonic":
        write_supertonic(out, bench=opts.get("--size") == "real")
    elif kind == "kokoro":
        write_kokoro(out, opts.get("--espeak-data", "/usr/lib/x86_64-linux-gnu/espeak-ng-data"),
                     bench=opts.get("--size") == "real")
    elif kind == "e5":
        write_e5(out, opts.get("--size", "tiny"))
    elif kind == "all":
        write_all(out)
    elif kind == "e5-reference":
        # make_models.py e5-reference <folder> --document 0|1 < texts (JSON list) -> vectors (JSON)
        texts = json.load(sys.stdin)
        json.dump(e5_reference(out, texts, opts.get("--document", "0") == "1"), sys.stdout)
    elif kind == "e5-ids":
        # The reference ids: SentencePiece's own encoder inside the <s> ... </s> template.
        import sentencepiece as spm
        sp = spm.SentencePieceProcessor(model_file=os.path.join(out, "sp.model"))
        json.dump([[0] + sp.encode(t) + [2] for t in json.load(sys.stdin)], sys.stdout)
    elif kind == "tar-bz2":
        # make_models.py tar-bz2 <archive> --folder F --top T [--evil 1]
        extra = [("../escaped.txt", b"outside")] if opts.get("--evil") else []
        tar_bz2(opts["--folder"], out, opts.get("--top", "model"), extra)
    else:
        raise SystemExit("unknown kind: " + kind)


if __name__ == "__main__":
    main(sys.argv)
