#!/usr/bin/python3
"""PyTorch CPU timing of one grammar-model pass, for bench/grammar.

  OPENBLAS_NUM_THREADS=N /usr/bin/python3 bench/grammar_reference.py FOLDER --threads N [--tokens 32] [--runs 20]

Reads FOLDER/weights.safetensors (F32) and prints "median_ms=<ms>". Debian's torch does
its matrix products through OpenBLAS, whose thread count OPENBLAS_NUM_THREADS sets.
"""
import argparse
import json
import math
import statistics
import struct
import time

import numpy as np
import torch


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


class Tagger(torch.nn.Module):
    def __init__(self, w, hidden, heads):
        super().__init__()
        self.w, self.hidden, self.heads = w, hidden, heads
        self.layers = 0
        while f"bert.encoder.layers.{self.layers}.ln1.weight" in w:
            self.layers += 1

    def forward(self, ids, mask):
        w, H, heads = self.w, self.hidden, self.heads
        L = ids.shape[0]
        d = H // heads
        lin = torch.nn.functional.linear
        ln = torch.nn.functional.layer_norm
        p = "bert.embeddings."
        x = w[p + "word_embeddings.weight"][ids] + w[p + "position_embeddings.weight"][:L] + w[p + "token_type_embeddings.weight"][0]
        x = ln(x, (H,), w[p + "LayerNorm.weight"], w[p + "LayerNorm.bias"], eps=1e-12)
        add = ((1.0 - mask.to(torch.float16)) * -10000.0).to(torch.float32)
        for i in range(self.layers):
            q = f"bert.encoder.layers.{i}."
            Q = lin(x, w[q + "attention.query_proj.weight"], w[q + "attention.query_proj.bias"]).view(L, heads, d).transpose(0, 1)
            K = lin(x, w[q + "attention.key_proj.weight"], w[q + "attention.key_proj.bias"]).view(L, heads, d).transpose(0, 1)
            V = lin(x, w[q + "attention.value_proj.weight"], w[q + "attention.value_proj.bias"]).view(L, heads, d).transpose(0, 1)
            s = torch.softmax(Q @ K.transpose(1, 2) / math.sqrt(d) + add, dim=-1)
            a = lin((s @ V).transpose(0, 1).reshape(L, H), w[q + "attention.out_proj.weight"], w[q + "attention.out_proj.bias"])
            h = ln(x + a, (H,), w[q + "ln1.weight"], w[q + "ln1.bias"], eps=1e-12)
            f = lin(torch.nn.functional.gelu(lin(h, w[q + "intermediate.weight"], w[q + "intermediate.bias"])),
                    w[q + "output.weight"], w[q + "output.bias"])
            x = ln(h + f, (H,), w[q + "ln2.weight"], w[q + "ln2.bias"], eps=1e-12)
        return lin(x, w["d_proj.weight"], w["d_proj.bias"]), lin(x, w["label_proj.weight"], w["label_proj.bias"])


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
    w = read_safetensors(args.folder + "/weights.safetensors")
    model = Tagger(w, args.hidden, args.heads)
    ids = torch.tensor([101] + [1000 + (i * 37) % 20000 for i in range(args.tokens - 2)] + [102])
    mask = torch.ones(args.tokens, dtype=torch.int32)
    times = []
    with torch.no_grad():
        for _ in range(3):
            model(ids, mask)
        for _ in range(args.runs):
            t0 = time.perf_counter()
            model(ids, mask)
            times.append((time.perf_counter() - t0) * 1000.0)
    print(f"median_ms={statistics.median(times):.3f}")


if __name__ == "__main__":
    main()
