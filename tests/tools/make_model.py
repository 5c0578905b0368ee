#!/usr/bin/python3
"""Writes a tiny multilingual whisper model in ggml format for the speech tests.

Usage: make_model.py OUTPUT_PATH

The weights are seeded random numbers, so the model recognises nothing; it only
lets the tests load a real model file and run the real recogniser over it. The
layout follows whisper.cpp's loader: magic, hyper-parameters, mel filters, the
vocabulary, then named tensors. The vocabulary is complete (text pieces, every
special token, 100 languages, 1501 timestamps), because the decoder looks up
tokens such as " " by text and would fail on a model without them. The text
decoder has the layers and heads of a "tiny" model (4 and 6), so the tiny
alignment-head preset applies; everything is 24 wide and the encoder has one
layer and one head, so that a run takes a fraction of a second. The file is
rewritten only when its size is wrong, through a temporary name renamed into
place.
"""

import math
import os
import random
import struct
import sys

MAGIC = 0x67676D6C  # "ggml"
SEED = 20240611

N_VOCAB = 51866  # multilingual with 100 languages
N_AUDIO_CTX = 1500  # encoder positions: 30 s of 20 ms steps
N_TEXT_CTX = 448
N_STATE = 24
N_AUDIO_HEAD = 1
N_TEXT_HEAD = 6
N_AUDIO_LAYER = 1  # the encoder's attention over 1500 positions costs most of a run
N_TEXT_LAYER = 4
N_MELS = 80
N_FFT = 201  # frequency bins of whisper's 400-point FFT
FTYPE_F16 = 1

F32, F16 = 0, 1

# whisper.cpp's language ids 0..99, in order.
LANGUAGES = (
    "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no "
    "th ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw "
    "gl mr pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl "
    "mg as tt haw ln ha ba jw su yue"
).split()
assert len(LANGUAGES) == 100

N_TEXT_TOKENS = 50257  # ids below end-of-text


def vocabulary():
    """All N_VOCAB token texts as bytes, by id."""
    tokens = [bytes([b]) for b in range(256)]  # byte-level: every byte alone
    consonants = "bcdfghjklmnprstvwz"
    vowels = "aeiou"
    syllables = [c + v for c in consonants for v in vowels]
    pieces = []
    for a in syllables:
        pieces += [" " + a, a]
    for a in syllables:
        for b in syllables:
            pieces += [" " + a + b, a + b]
    for a in syllables:
        for b in syllables:
            for c in syllables:
                if len(tokens) + len(pieces) >= N_TEXT_TOKENS:
                    break
                pieces.append(" " + a + b + c)
    tokens += [p.encode() for p in pieces[: N_TEXT_TOKENS - len(tokens)]]
    specials = ["<|endoftext|>", "<|startoftranscript|>"]
    specials += ["<|%s|>" % code for code in LANGUAGES]
    specials += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                 "<|nospeech|>", "<|notimestamps|>"]
    specials += ["<|%.2f|>" % (i * 0.02) for i in range(1501)]
    tokens += [s.encode() for s in specials]
    assert len(tokens) == N_VOCAB and len(set(tokens)) == N_VOCAB
    return tokens


def mel_filters():
    """Triangular filters on the Slaney mel scale, 0..8 kHz, as whisper uses."""

    def hz_to_mel(f):
        return f / (200.0 / 3) if f < 1000 else 15.0 + math.log(f / 1000.0) / (math.log(6.4) / 27)

    def mel_to_hz(m):
        return m * (200.0 / 3) if m < 15.0 else 1000.0 * math.exp((m - 15.0) * (math.log(6.4) / 27))

    lo, hi = hz_to_mel(0.0), hz_to_mel(8000.0)
    edges = [mel_to_hz(lo + (hi - lo) * i / (N_MELS + 1)) for i in range(N_MELS + 2)]
    bins = [8000.0 * k / (N_FFT - 1) for k in range(N_FFT)]
    out = []
    for m in range(N_MELS):
        left, centre, right = edges[m], edges[m + 1], edges[m + 2]
        norm = 2.0 / (right - left)
        for f in bins:
            rise = (f - left) / (centre - left)
            fall = (right - f) / (right - centre)
            out.append(max(0.0, min(rise, fall)) * norm)
    return struct.pack("<%df" % len(out), *out)


def random_floats(rng, count, kind, exponent):
    """count random floats of magnitude [2^exponent, 2^(exponent+1)), random sign.

    Random bits with the exponent field fixed: one big-integer mask instead of
    a Python loop per value, so a few million weights take milliseconds."""
    if kind == F16:
        size, keep, shift, bias = 2, 0x83FF, 10, 15
    else:
        size, keep, shift, bias = 4, 0x807FFFFF, 23, 127
    fmt = "<H" if size == 2 else "<I"
    raw = int.from_bytes(rng.randbytes(count * size), "little")
    keep_all = int.from_bytes(struct.pack(fmt, keep) * count, "little")
    exp_all = int.from_bytes(struct.pack(fmt, (exponent + bias) << shift) * count, "little")
    return ((raw & keep_all) | exp_all).to_bytes(count * size, "little")


def constant(count, value):
    return struct.pack("<f", value) * count


# What the decoder says, by position of its output. A strong positional signal
# towards the embedding of the next token makes the random decoder follow it:
# three segments between timestamps, in one window, then a last timestamp past
# the end of the test speech (ending the run and pushing whisper.cpp's progress
# count past 100, as real models do).
# That keeps runs short (no fallback decodes) and gives the tests segments,
# tokens and callbacks to look at. Output position 2 follows the prompt
# (start of transcript, language, task).
TS = N_TEXT_TOKENS + 2 + len(LANGUAGES) + 6  # id of <|0.00|>
SCRIPT_START = 2


def script(vocab, rng):
    words = [i for i in range(256, N_TEXT_TOKENS) if vocab[i].startswith(b" ")]
    text = [words[rng.randrange(len(words))] for _ in range(11)]
    return ([TS] + text[0:4] + [TS + 50, TS + 50] + text[4:7] + [TS + 100, TS + 100]
            + text[7:11] + [TS + 150, TS + 450])


def tensors(rng, vocab):
    """(name, shape in ggml order, type, data maker) for every tensor the loader
    wants. The makers draw from rng when called, in the order listed."""
    s, v = N_STATE, N_VOCAB
    targets = script(vocab, rng)

    def weight(*shape):
        return shape, F16, lambda: random_floats(rng, math.prod(shape), F16, -3)

    def bias(*shape):
        return shape, F32, lambda: random_floats(rng, math.prod(shape), F32, -6)

    def ones(n):
        return (n,), F32, lambda: constant(n, 1.0)

    def zeros(n):
        return (n,), F32, lambda: constant(n, 0.0)

    def block(prefix, cross):
        parts = [
            ("mlp_ln.weight", ones(s)), ("mlp_ln.bias", zeros(s)),
            ("mlp.0.weight", weight(s, 4 * s)), ("mlp.0.bias", bias(4 * s)),
            ("mlp.2.weight", weight(4 * s, s)), ("mlp.2.bias", bias(s)),
        ]
        for attn in ["attn"] + (["cross_attn"] if cross else []):
            parts += [
                (attn + "_ln.weight", ones(s)), (attn + "_ln.bias", zeros(s)),
                (attn + ".query.weight", weight(s, s)), (attn + ".query.bias", bias(s)),
                (attn + ".key.weight", weight(s, s)),
                (attn + ".value.weight", weight(s, s)), (attn + ".value.bias", bias(s)),
                (attn + ".out.weight", weight(s, s)), (attn + ".out.bias", bias(s)),
            ]
        return [(prefix + name, *t) for name, t in parts]

    embedding = {}

    def token_embedding():
        # The scripted tokens get rows four times as long, so they win clearly.
        rows = bytearray(random_floats(rng, s * v, F16, -3))
        for token in set(targets):
            rows[token * s * 2:(token + 1) * s * 2] = random_floats(rng, s, F16, -1)
        for token in set(targets):
            embedding[token] = struct.unpack("<%de" % s, rows[token * s * 2:(token + 1) * s * 2])
        return bytes(rows)

    def text_positions():
        out = bytearray(random_floats(rng, s * N_TEXT_CTX, F32, -1))
        for i, token in enumerate(targets):
            row = [100.0 * x for x in embedding[token]]
            p = SCRIPT_START + i
            out[p * s * 4:(p + 1) * s * 4] = struct.pack("<%df" % s, *row)
        return bytes(out)

    out = [
        ("encoder.positional_embedding", (s, N_AUDIO_CTX), F32,
         lambda: random_floats(rng, s * N_AUDIO_CTX, F32, -1)),
        ("encoder.conv1.weight", *weight(3, N_MELS, s)),
        ("encoder.conv1.bias", *bias(1, s)),
        ("encoder.conv2.weight", *weight(3, s, s)),
        ("encoder.conv2.bias", *bias(1, s)),
        ("encoder.ln_post.weight", *ones(s)),
        ("encoder.ln_post.bias", *zeros(s)),
    ]
    for i in range(N_AUDIO_LAYER):
        out += block("encoder.blocks.%d." % i, cross=False)
    out += [
        ("decoder.token_embedding.weight", (s, v), F16, token_embedding),
        ("decoder.positional_embedding", (s, N_TEXT_CTX), F32, text_positions),
        # A wide final norm makes the logits decisive, so greedy decoding
        # settles at once instead of falling back through every temperature.
        ("decoder.ln.weight", (s,), F32, lambda: constant(s, 64.0)),
        ("decoder.ln.bias", *zeros(s)),
    ]
    for i in range(N_TEXT_LAYER):
        out += block("decoder.blocks.%d." % i, cross=True)
    return out


def header(vocab):
    parts = [struct.pack("<I", MAGIC)]
    parts.append(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_STATE, N_AUDIO_HEAD, N_AUDIO_LAYER,
                             N_TEXT_CTX, N_STATE, N_TEXT_HEAD, N_TEXT_LAYER, N_MELS, FTYPE_F16))
    parts.append(struct.pack("<2i", N_MELS, N_FFT))
    parts.append(mel_filters())
    parts.append(struct.pack("<i", len(vocab)))
    for token in vocab:
        parts.append(struct.pack("<I", len(token)))
        parts.append(token)
    return b"".join(parts)


def tensor_header(name, shape, kind):
    encoded = name.encode()
    return (struct.pack("<3i", len(shape), len(encoded), kind)
            + struct.pack("<%di" % len(shape), *shape) + encoded)


def model_size(vocab, listed):
    size = len(header(vocab))
    for name, shape, kind, _ in listed:
        size += len(tensor_header(name, shape, kind)) + math.prod(shape) * (2 if kind == F16 else 4)
    return size


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_model.py OUTPUT_PATH")
    path = sys.argv[1]
    rng = random.Random(SEED)
    vocab = vocabulary()
    listed = tensors(rng, vocab)
    if os.path.exists(path) and os.path.getsize(path) == model_size(vocab, listed):
        return
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    tmp = "%s.%d.tmp" % (path, os.getpid())
    try:
        with open(tmp, "wb") as f:
            f.write(header(vocab))
            for name, shape, kind, make in listed:
                f.write(tensor_header(name, shape, kind))
                f.write(make())
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


if __name__ == "__main__":
    main()
