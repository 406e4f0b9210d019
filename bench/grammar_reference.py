#!/usr/bin/python3
"""PyTorch CPU timing of one grammar-model pass, for bench/grammar.

  OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 bench/grammar_reference.py FOLDER --threads N [--tokens 32] [--runs 20]

Reads FOLDER/weights.safetensors (F32), times the pass both in plain eager mode and
with the linear layers converted to oneDNN (torch.utils.mkldnn.to_mkldnn), and prints
"median_ms=<ms> mode=<eager|mkldnn> threads=<N>" for the faster of the two.

Debian's torch does its matrix products through OpenBLAS (pthreads), whose thread
count torch.set_num_threads does not reach: the script sets both to N itself. Run it
with OMP_WAIT_POLICY=PASSIVE so that idle OpenMP threads sleep instead of spinning on
the cores OpenBLAS's threads need.
"""
import argparse
import copy
import ctypes
import json
import math
import os
import statistics
import struct
import time

import numpy as np
import torch
import torch.utils.mkldnn


def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        base = 8 + n
        out = {}
        for name, info in header.items():
            if name == "__metadata__":
                continue
            if info["dtype"] != "F32":
                raise SystemExit("the reference reads F32 weights only")
            b, e = info["data_offsets"]
            f.seek(base + b)
            arr = np.frombuffer(f.read(e - b), dtype="<f4").reshape(info["shape"])
            out[name] = torch.from_numpy(arr.copy())
    return out


def set_openblas_threads(n):
    """Sets the thread count of the OpenBLAS that torch has loaded; False when none is found."""
    for name in ("libopenblas.so.0", "libblas.so.3"):
        try:
            lib = ctypes.CDLL(name, mode=os.RTLD_NOLOAD | os.RTLD_GLOBAL)
            lib.openblas_set_num_threads(ctypes.c_int(n))
            return True
        except (OSError, AttributeError):
            continue
    return False


def linear(w, key):
    weight = w[key + ".weight"]
    m = torch.nn.Linear(weight.shape[1], weight.shape[0])
    with torch.no_grad():
        m.weight.copy_(weight)
        m.bias.copy_(w[key + ".bias"])
    return m


def layer_norm(w, key, hidden):
    m = torch.nn.LayerNorm(hidden, eps=1e-12)
    with torch.no_grad():
        m.weight.copy_(w[key + ".weight"])
        m.bias.copy_(w[key + ".bias"])
    return m


class Layer(torch.nn.Module):
    def __init__(self, w, prefix, hidden, heads):
        super().__init__()
        self.hidden, self.heads = hidden, heads
        a = prefix + "attention."
        self.query = linear(w, a + "query_proj")
        self.key = linear(w, a + "key_proj")
        self.value = linear(w, a + "value_proj")
        self.out = linear(w, a + "out_proj")
        self.ln1 = layer_norm(w, prefix + "ln1", hidden)
        self.intermediate = linear(w, prefix + "intermediate")
        self.output = linear(w, prefix + "output")
        self.ln2 = layer_norm(w, prefix + "ln2", hidden)

    def forward(self, x, add):
        L, H, heads = x.shape[0], self.hidden, self.heads
        d = H // heads
        Q = self.query(x).view(L, heads, d).transpose(0, 1)
        K = self.key(x).view(L, heads, d).transpose(0, 1)
        V = self.value(x).view(L, heads, d).transpose(0, 1)
        s = torch.softmax(Q @ K.transpose(1, 2) / math.sqrt(d) + add, dim=-1)
        a = self.out((s @ V).transpose(0, 1).reshape(L, H))
        h = self.ln1(x + a)
        f = self.output(torch.nn.functional.gelu(self.intermediate(h)))
        return self.ln2(h + f)


class Tagger(torch.nn.Module):
    def __init__(self, w, hidden, heads):
        super().__init__()
        p = "bert.embeddings."
        self.word = w[p + "word_embeddings.weight"]
        self.position = w[p + "position_embeddings.weight"]
        self.token_type = w[p + "token_type_embeddings.weight"]
        self.ln = layer_norm(w, p + "LayerNorm", hidden)
        count = 0
        while f"bert.encoder.layers.{count}.ln1.weight" in w:
            count += 1
        self.layers = torch.nn.ModuleList(
            [Layer(w, f"bert.encoder.layers.{i}.", hidden, heads) for i in range(count)])
        self.d_proj = linear(w, "d_proj")
        self.label_proj = linear(w, "label_proj")

    def forward(self, ids, mask):
        L = ids.shape[0]
        x = self.ln(self.word[ids] + self.position[:L] + self.token_type[0])
        add = ((1.0 - mask.to(torch.float16)) * -10000.0).to(torch.float32)
        for layer in self.layers:
            x = layer(x, add)
        return self.d_proj(x), self.label_proj(x)


def time_passes(models, ids, mask, runs):
    """Median ms per pass of each model; the models take turns so that a busy moment of
    the machine falls on all of them alike."""
    times = {name: [] for name in models}
    with torch.no_grad():
        for model in models.values():
            for _ in range(3):
                model(ids, mask)
        for _ in range(runs):
            for name, model in models.items():
                t0 = time.perf_counter()
                model(ids, mask)
                times[name].append((time.perf_counter() - t0) * 1000.0)
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--tokens", type=int, default=32)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--hidden", type=int, default=768)
    ap.add_argument("--heads", type=int, default=12)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    if not set_openblas_threads(args.threads):
        raise SystemExit("no OpenBLAS found in the torch process to set its thread count")
    w = read_safetensors(args.folder + "/weights.safetensors")
    ids = torch.tensor([101] + [1000 + (i * 37) % 20000 for i in range(args.tokens - 2)] + [102])
    mask = torch.ones(args.tokens, dtype=torch.int32)
    model = Tagger(w, args.hidden, args.heads).eval()
    del w
    models = {"eager": model}
    if torch.backends.mkldnn.is_available():
        # to_mkldnn replaces the linear layers of the module it is given.
        models["mkldnn"] = torch.utils.mkldnn.to_mkldnn(copy.deepcopy(model))
    figures = time_passes(models, ids, mask, args.runs)
    mode = min(figures, key=figures.get)
    others = " ".join(f"{k}_ms={v:.3f}" for k, v in figures.items())
    print(f"median_ms={figures[mode]:.3f} mode={mode} threads={torch.get_num_threads()} {others}")


if __name__ == "__main__":
    main()
