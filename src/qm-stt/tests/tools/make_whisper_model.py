#!/usr/bin/python3
"""Writes tiny whisper.cpp model files with random weights, for tests that need a model to load
and run but never look at the words it hears.

  make_whisper_model.py [--english] [--f32] [--settled] OUT
                                                  a speech model (multilingual unless --english;
                                                  F32 weights with --f32, else F16; --settled:
                                                  the decoder ends every window at once)
  make_whisper_model.py --vad [--hear always|never] OUT
                                                  a voice-activity model; --hear fixes its last layer
                                                  (zero weights, a large bias) to always or never hear speech

Both use whisper.cpp's own file layout: the "ggml" magic, the hyper-parameters, then tensors as
(dimension count, name length, type, dimensions, name, data), all little-endian. The weights
come from a fixed seed, so the same command writes the same bytes.
"""

import argparse
import os
import random
import struct
import sys

MAGIC = 0x67676D6C
F32, F16 = 0, 1


class Writer:
    def __init__(self, out, seed):
        self.out = out
        self.rng = random.Random(seed)

    def i32(self, *values):
        self.out.write(struct.pack(f"<{len(values)}i", *values))

    def u32(self, *values):
        self.out.write(struct.pack(f"<{len(values)}I", *values))

    def floats(self, values, kind):
        self.out.write(struct.pack(f"<{len(values)}{'f' if kind == F32 else 'e'}", *values))

    def tensor(self, name, dims, kind=F32, fill=None, scale=0.1):
        """dims in whisper.cpp's order: the fastest-moving dimension first."""
        count = 1
        for d in dims:
            count *= d
        raw = name.encode()
        self.i32(len(dims), len(raw), kind)
        self.i32(*dims)
        self.out.write(raw)
        if fill is not None:
            values = [fill] * count
        else:
            uniform = self.rng.uniform
            values = [uniform(-scale, scale) for _ in range(count)]
        self.floats(values, kind)


def write_speech_model(w, english, f32, settled=False):
    n_vocab = 51864 if english else 51865
    n_audio_ctx, n_text_ctx = 1500, 448
    n_state, n_head, n_layer, n_mels = 32, 2, 1, 80
    # The weight type: F16 puts the matrices and convolution kernels in half precision, F32 keeps
    # them in single precision; everything else is F32 either way.
    wtype = F32 if f32 else F16
    w.u32(MAGIC)
    w.i32(n_vocab, n_audio_ctx, n_state, n_head, n_layer, n_text_ctx, n_state, n_head, n_layer, n_mels, wtype)

    # Mel filter bank: n_mels rows over the 201 bins of a 400-point FFT.
    n_fft = 201
    w.i32(n_mels, n_fft)
    w.floats([w.rng.uniform(0.0, 0.02) for _ in range(n_mels * n_fft)], F32)

    # A short vocabulary (one token per printable ASCII character); the loader names the rest.
    words = [bytes([c]) for c in range(32, 127)]
    w.i32(len(words))
    for word in words:
        w.u32(len(word))
        w.out.write(word)

    def block(prefix, cross):
        w.tensor(f"{prefix}.mlp_ln.weight", [n_state], fill=1.0)
        w.tensor(f"{prefix}.mlp_ln.bias", [n_state], fill=0.0)
        w.tensor(f"{prefix}.mlp.0.weight", [n_state, 4 * n_state], kind=wtype)
        w.tensor(f"{prefix}.mlp.0.bias", [4 * n_state])
        w.tensor(f"{prefix}.mlp.2.weight", [4 * n_state, n_state], kind=wtype)
        w.tensor(f"{prefix}.mlp.2.bias", [n_state])
        for attn in ["attn"] + (["cross_attn"] if cross else []):
            w.tensor(f"{prefix}.{attn}_ln.weight", [n_state], fill=1.0)
            w.tensor(f"{prefix}.{attn}_ln.bias", [n_state], fill=0.0)
            w.tensor(f"{prefix}.{attn}.query.weight", [n_state, n_state], kind=wtype)
            w.tensor(f"{prefix}.{attn}.query.bias", [n_state])
            w.tensor(f"{prefix}.{attn}.key.weight", [n_state, n_state], kind=wtype)
            w.tensor(f"{prefix}.{attn}.value.weight", [n_state, n_state], kind=wtype)
            w.tensor(f"{prefix}.{attn}.value.bias", [n_state])
            w.tensor(f"{prefix}.{attn}.out.weight", [n_state, n_state], kind=wtype)
            w.tensor(f"{prefix}.{attn}.out.bias", [n_state])

    w.tensor("encoder.positional_embedding", [n_state, n_audio_ctx])
    w.tensor("encoder.conv1.weight", [3, n_mels, n_state], kind=wtype)
    w.tensor("encoder.conv1.bias", [1, n_state])
    w.tensor("encoder.conv2.weight", [3, n_state, n_state], kind=wtype)
    w.tensor("encoder.conv2.bias", [1, n_state])
    w.tensor("encoder.ln_post.weight", [n_state], fill=1.0)
    w.tensor("encoder.ln_post.bias", [n_state], fill=0.0)
    for i in range(n_layer):
        block(f"encoder.blocks.{i}", cross=False)

    w.tensor("decoder.positional_embedding", [n_state, n_text_ctx])
    if not settled:
        w.tensor("decoder.token_embedding.weight", [n_state, n_vocab], kind=wtype)
        w.tensor("decoder.ln.weight", [n_state], fill=1.0)
        w.tensor("decoder.ln.bias", [n_state], fill=0.0)
    else:
        # The decoder's last state is all ones whatever it heard, and only two tokens have
        # embeddings: the first timestamp and, stronger, the end of text. So every window decodes
        # "<|0.00|>" then the end, the same way every time; what is timed is the encoder and the
        # engine around it, not a random walk through the vocabulary.
        shift = 0 if english else 1
        eot, beg = 50256 + shift, 50363 + shift
        raw = b"decoder.token_embedding.weight"
        w.i32(2, len(raw), wtype)
        w.i32(n_state, n_vocab)
        w.out.write(raw)
        zero = [0.0] * n_state
        for token in range(n_vocab):
            row = [10.0] * n_state if token == eot else [9.0] * n_state if token == beg else zero
            w.floats(row, wtype)
        w.tensor("decoder.ln.weight", [n_state], fill=0.0)
        w.tensor("decoder.ln.bias", [n_state], fill=1.0)
    for i in range(n_layer):
        block(f"decoder.blocks.{i}", cross=True)


def write_vad_model(w, hear):
    # The shape of the Silero voice-activity network that whisper.cpp runs: a fixed STFT, four
    # 1-D convolutions, one LSTM cell and a final 1x1 convolution.
    w.u32(MAGIC)
    kind = b"silero-16k"
    w.i32(len(kind))
    w.out.write(kind)
    w.i32(5, 1, 0)  # model version
    w.i32(512, 64)  # window and context in samples
    layers = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]
    w.i32(len(layers))
    for layer in layers:
        w.i32(*layer)
    hidden = 128
    w.i32(128, hidden, hidden, 1)  # LSTM input and hidden size, final convolution in and out

    w.tensor("_model.stft.forward_basis_buffer", [256, 1, 258], kind=F16)
    for i, (cin, cout, k) in enumerate(layers):
        w.tensor(f"_model.encoder.{i}.reparam_conv.weight", [k, cin, cout], kind=F16)
        w.tensor(f"_model.encoder.{i}.reparam_conv.bias", [cout])
    w.tensor("_model.decoder.rnn.weight_ih", [hidden, 4 * hidden])
    w.tensor("_model.decoder.rnn.weight_hh", [hidden, 4 * hidden])
    w.tensor("_model.decoder.rnn.bias_ih", [4 * hidden])
    w.tensor("_model.decoder.rnn.bias_hh", [4 * hidden])
    if hear is None:
        w.tensor("_model.decoder.decoder.2.weight", [hidden, 1], kind=F16)
        w.tensor("_model.decoder.decoder.2.bias", [1])
    else:
        # The speech probability is the sigmoid of this layer: with no weights it is the bias's.
        w.tensor("_model.decoder.decoder.2.weight", [hidden, 1], kind=F16, fill=0.0)
        w.tensor("_model.decoder.decoder.2.bias", [1], fill=20.0 if hear == "always" else -20.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    kind = parser.add_mutually_exclusive_group()
    kind.add_argument("--english", action="store_true", help="an English-only speech model")
    kind.add_argument("--vad", action="store_true", help="a voice-activity model")
    parser.add_argument("--f32", action="store_true", help="speech model weights in F32")
    parser.add_argument("--settled", action="store_true",
                        help="a speech model whose decoder always ends each window at once (for timing)")
    parser.add_argument("--hear", choices=["always", "never"], help="a voice-activity model that always or never hears speech")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("out")
    args = parser.parse_args()
    if args.f32 and args.vad:
        parser.error("--f32 is for speech models")
    if args.hear and not args.vad:
        parser.error("--hear needs --vad")

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    partial = args.out + ".partial"
    with open(partial, "wb") as out:
        w = Writer(out, args.seed)
        if args.vad:
            write_vad_model(w, args.hear)
        else:
            write_speech_model(w, args.english, args.f32, args.settled)
    os.replace(partial, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
