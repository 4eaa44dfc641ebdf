#!/usr/bin/env python3
"""Writes a tiny whisper model with random weights in the ggml file layout that whisper.cpp reads:
the magic, the hyper-parameters, the mel filters, the vocabulary and every tensor of one encoder
and one decoder layer (all 32-bit float). Its text is meaningless; it exercises loading, running,
token probabilities and clean-up. Usage: make_tiny_whisper.py OUT"""
import struct
import sys

import numpy as np

N_VOCAB = 51865  # multilingual: the language tokens exist
N_AUDIO_CTX, N_AUDIO_STATE, N_AUDIO_HEAD, N_AUDIO_LAYER = 1500, 16, 2, 1
N_TEXT_CTX, N_TEXT_STATE, N_TEXT_HEAD, N_TEXT_LAYER = 448, 16, 2, 1
N_MELS, N_FFT = 80, 201
EOT = 50257  # the end of text of a multilingual vocabulary

rng = np.random.default_rng(20261226)


def tensors():
    a, t = N_AUDIO_STATE, N_TEXT_STATE
    # (name, ne in ggml order: innermost first)
    yield "encoder.positional_embedding", (a, N_AUDIO_CTX)
    yield "encoder.conv1.weight", (3, N_MELS, a)
    yield "encoder.conv1.bias", (1, a)
    yield "encoder.conv2.weight", (3, a, a)
    yield "encoder.conv2.bias", (1, a)
    yield "encoder.ln_post.weight", (a,)
    yield "encoder.ln_post.bias", (a,)
    for i in range(N_AUDIO_LAYER):
        p = f"encoder.blocks.{i}."
        yield from block(p, a, cross=False)
    yield "decoder.positional_embedding", (t, N_TEXT_CTX)
    yield "decoder.token_embedding.weight", (t, N_VOCAB)
    yield "decoder.ln.weight", (t,)
    yield "decoder.ln.bias", (t,)
    for i in range(N_TEXT_LAYER):
        p = f"decoder.blocks.{i}."
        yield from block(p, t, cross=True)


def block(p, n, cross):
    yield p + "mlp_ln.weight", (n,)
    yield p + "mlp_ln.bias", (n,)
    yield p + "mlp.0.weight", (n, 4 * n)
    yield p + "mlp.0.bias", (4 * n,)
    yield p + "mlp.2.weight", (4 * n, n)
    yield p + "mlp.2.bias", (n,)
    yield p + "attn_ln.weight", (n,)
    yield p + "attn_ln.bias", (n,)
    yield from attention(p + "attn.", n)
    if cross:
        yield p + "cross_attn_ln.weight", (n,)
        yield p + "cross_attn_ln.bias", (n,)
        yield from attention(p + "cross_attn.", n)


def attention(p, n):
    yield p + "query.weight", (n, n)
    yield p + "query.bias", (n,)
    yield p + "key.weight", (n, n)
    yield p + "value.weight", (n, n)
    yield p + "value.bias", (n,)
    yield p + "out.weight", (n, n)
    yield p + "out.bias", (n,)


def main(out):
    with open(out, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_AUDIO_STATE, N_AUDIO_HEAD, N_AUDIO_LAYER, N_TEXT_CTX,
                            N_TEXT_STATE, N_TEXT_HEAD, N_TEXT_LAYER, N_MELS, 0))
        f.write(struct.pack("<ii", N_MELS, N_FFT))
        f.write(np.abs(rng.standard_normal(N_MELS * N_FFT)).astype("<f4").tobytes() * 1)
        # The ordinary text tokens; whisper.cpp names the special ones after them itself.
        words = [(" w%d" % i).encode() for i in range(50257)]
        words[220] = b" "  # the blank token that suppress_blank looks up by its text
        f.write(struct.pack("<i", len(words)))
        for w in words:
            f.write(struct.pack("<I", len(w)))
            f.write(w)
        for name, ne in tensors():
            data = (rng.standard_normal(int(np.prod(ne))) * 0.2).astype("<f4")
            if name.endswith("ln.weight") or "_ln.weight" in name or name.endswith("ln_post.weight"):
                data = np.ones(int(np.prod(ne)), dtype="<f4")
            # The decoder's last norm makes its output the constant vector of ones, so the logits are
            # the same at every step: the first step (where the end is suppressed) writes " w100"
            # with a probability near 1 and the second step ends the text. Passes stay short.
            if name == "decoder.ln.weight":
                data = np.zeros(int(np.prod(ne)), dtype="<f4")
            if name == "decoder.ln.bias":
                data = np.ones(int(np.prod(ne)), dtype="<f4")
            if name == "decoder.token_embedding.weight":
                emb = data.reshape(N_VOCAB, N_TEXT_STATE)
                emb[100, :] = 8.0
                emb[EOT, :] = 10.0
                data = emb.reshape(-1)
            nb = name.encode()
            f.write(struct.pack("<iii", len(ne), len(nb), 0))
            f.write(struct.pack("<%di" % len(ne), *ne))
            f.write(nb)
            f.write(data.tobytes())


if __name__ == "__main__":
    main(sys.argv[1])
