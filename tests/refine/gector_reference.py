#!/usr/bin/python3
"""Computes the grammar tagger's logits for a generated tiny model folder with
PyTorch, as an independent check of our encoder. Run once by hand after the folder
generator or the fixture inputs change; CTest only reads the JSON it writes.

  build/tools/make_tiny_gector --seed 7 /tmp/gector-ref
  /usr/bin/python3 tests/refine/gector_reference.py /tmp/gector-ref \
      tests/fixtures/refine/gector_tiny_logits.json
"""
import json
import math
import struct
import sys

import numpy as np
import torch

HIDDEN, LAYERS, HEADS, INTER = 32, 2, 4, 64
INPUTS = [
    {"ids": [101, 150, 102], "mask": [1, 1, 1]},
    {"ids": [101, 200, 201, 202, 203, 260, 300, 102], "mask": [1, 1, 1, 1, 1, 1, 1, 1]},
    {"ids": [101, 200, 201, 202, 203, 260, 300, 102], "mask": [1, 1, 0, 1, 1, 0, 1, 1]},
]


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    n = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + n])
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        assert info["dtype"] == "F32", "the reference reads F32 files only"
        b, e = info["data_offsets"]
        arr = np.frombuffer(data[8 + n + b:8 + n + e], dtype="<f4").reshape(info["shape"])
        out[name] = torch.tensor(arr.copy(), dtype=torch.float64)
    return out


def run(w, ids, mask, num_labels):
    ids = torch.tensor(ids)
    L = ids.shape[0]
    p = "bert.embeddings."
    x = (w[p + "word_embeddings.weight"][ids] + w[p + "position_embeddings.weight"][:L]
         + w[p + "token_type_embeddings.weight"][0])
    ln = torch.nn.functional.layer_norm
    x = ln(x, (HIDDEN,), w[p + "LayerNorm.weight"], w[p + "LayerNorm.bias"], eps=1e-12)
    # (1 - mask) * -10000 in half precision
    m = (1.0 - torch.tensor(mask, dtype=torch.float16)) * torch.tensor(-10000.0, dtype=torch.float16)
    m = m.to(torch.float64)
    lin = torch.nn.functional.linear
    d = HIDDEN // HEADS
    for i in range(LAYERS):
        q = f"bert.encoder.layers.{i}."
        Q = lin(x, w[q + "attention.query_proj.weight"], w[q + "attention.query_proj.bias"])
        K = lin(x, w[q + "attention.key_proj.weight"], w[q + "attention.key_proj.bias"])
        V = lin(x, w[q + "attention.value_proj.weight"], w[q + "attention.value_proj.bias"])
        Q = Q.view(L, HEADS, d).transpose(0, 1)
        K = K.view(L, HEADS, d).transpose(0, 1)
        V = V.view(L, HEADS, d).transpose(0, 1)
        s = Q @ K.transpose(1, 2) / math.sqrt(d) + m
        a = (torch.softmax(s, dim=-1) @ V).transpose(0, 1).reshape(L, HIDDEN)
        a = lin(a, w[q + "attention.out_proj.weight"], w[q + "attention.out_proj.bias"])
        h = ln(x + a, (HIDDEN,), w[q + "ln1.weight"], w[q + "ln1.bias"], eps=1e-12)
        f = torch.nn.functional.gelu(lin(h, w[q + "intermediate.weight"], w[q + "intermediate.bias"]))
        f = lin(f, w[q + "output.weight"], w[q + "output.bias"])
        x = ln(h + f, (HIDDEN,), w[q + "ln2.weight"], w[q + "ln2.bias"], eps=1e-12)
    det = lin(x, w["d_proj.weight"], w["d_proj.bias"])
    lab = lin(x, w["label_proj.weight"], w["label_proj.bias"])
    assert lab.shape[1] == num_labels
    return det, lab


def main():
    folder, out = sys.argv[1], sys.argv[2]
    w = read_safetensors(folder + "/weights.safetensors")
    with open(folder + "/tag_vocab.json") as f:
        num_labels = len(json.load(f)) - 1
    cases = []
    for inp in INPUTS:
        det, lab = run(w, inp["ids"], inp["mask"], num_labels)
        cases.append({"ids": inp["ids"], "mask": inp["mask"],
                      "detection": [round(v, 7) for v in det.flatten().tolist()],
                      "labels": [round(v, 7) for v in lab.flatten().tolist()]})
    doc = {"generator": "make_tiny_gector --seed 7", "numLabels": num_labels, "cases": cases}
    with open(out, "w") as f:
        json.dump(doc, f)
        f.write("\n")


if __name__ == "__main__":
    main()
