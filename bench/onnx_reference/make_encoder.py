#!/usr/bin/python3
"""The ONNX Runtime reference of the speech encoder, for bench/speech_runtime.

Writes a FastConformer encoder of the Parakeet TDT 0.6B v2 sizes, built with PyTorch
from its parts (seeded random weights: speed does not depend on their values), as
ONNX with a free time axis, then a copy whose weight products are int8:
every MatMul by a weight becomes com.microsoft DynamicQuantizeMatMul with per-column
symmetric int8 weights (a bias Add after it folded in); and the fully-int8 form of that
copy, in which the attention's products of two activations and the pointwise convolutions
are int8 as well (as ONNX Runtime's own dynamic quantization writes them). The graphs run
on the same input and their outputs are compared.

    /usr/bin/python3 bench/onnx_reference/make_encoder.py [--out DIR] [--layers N] [--seed N] [--full-only]

Writes DIR/encoder_fp32.onnx (+ .data), DIR/encoder_int8.onnx, DIR/encoder_int8_full.onnx
and DIR/encoder.json
(parameter count, weight products rewritten, output difference). DIR defaults to
build/onnx_reference.
"""
import argparse
import json
import math
import os
import sys
import tempfile
import time
import warnings

import numpy as np
import onnx
import torch
from onnx import helper, numpy_helper
from torch import nn

# Parakeet TDT 0.6B v2.
MELS, CHANNELS, D_MODEL, HEADS, FF, KERNEL, LAYERS = 128, 256, 1024, 8, 4096, 9, 24


class Subsampling(nn.Module):
    """dw_striding ×8: a 3×3 stride-2 conv, then twice depthwise 3×3 stride 2 + pointwise 1×1,
    each stage followed by ReLU; (channel, frequency) flattened per frame into a Linear."""

    def __init__(self):
        super().__init__()
        c = CHANNELS
        self.conv = nn.Sequential(
            nn.Conv2d(1, c, 3, stride=2, padding=1), nn.ReLU(),
            nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c), nn.Conv2d(c, c, 1), nn.ReLU(),
            nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c), nn.Conv2d(c, c, 1), nn.ReLU())
        self.out = nn.Linear(c * (MELS // 8), D_MODEL)

    def forward(self, features):  # [B, mels, T]
        x = self.conv(features.transpose(1, 2).unsqueeze(1))  # [B, C, T/8, mels/8]
        b, c, t, f = x.shape
        return self.out(x.transpose(1, 2).reshape(b, t, c * f))


def relative_positions(t, dtype):
    """Sinusoids for relative positions t-1 .. -(t-1), [1, 2t-1, d_model]."""
    pos = torch.arange(t - 1, -t, -1, dtype=dtype).unsqueeze(1)
    freq = torch.exp(torch.arange(0, D_MODEL, 2, dtype=dtype) * (-math.log(10000.0) / D_MODEL))
    angles = pos * freq
    return torch.stack([torch.sin(angles), torch.cos(angles)], dim=-1).reshape(1, -1, D_MODEL)


class RelPositionAttention(nn.Module):
    def __init__(self):
        super().__init__()
        self.dk = D_MODEL // HEADS
        self.linear_q = nn.Linear(D_MODEL, D_MODEL, bias=False)
        self.linear_k = nn.Linear(D_MODEL, D_MODEL, bias=False)
        self.linear_v = nn.Linear(D_MODEL, D_MODEL, bias=False)
        self.linear_out = nn.Linear(D_MODEL, D_MODEL, bias=False)
        self.linear_pos = nn.Linear(D_MODEL, D_MODEL, bias=False)
        self.pos_bias_u = nn.Parameter(torch.randn(HEADS, self.dk) * 0.02)
        self.pos_bias_v = nn.Parameter(torch.randn(HEADS, self.dk) * 0.02)

    def forward(self, x, pe):
        b, t, _ = x.shape
        heads = lambda y: y.reshape(b, -1, HEADS, self.dk)
        q = heads(self.linear_q(x))                                # [B, T, H, dk]
        k = heads(self.linear_k(x)).transpose(1, 2)                # [B, H, T, dk]
        v = heads(self.linear_v(x)).transpose(1, 2)
        p = heads(self.linear_pos(pe)).transpose(1, 2)             # [1, H, 2T-1, dk]
        content = torch.matmul((q + self.pos_bias_u).transpose(1, 2), k.transpose(2, 3))
        position = torch.matmul((q + self.pos_bias_v).transpose(1, 2), p.transpose(2, 3))  # [B, H, T, 2T-1]
        # Rows indexed by relative position i - j: pad a zero column on the left, view as
        # [2T, T], drop the first row, view back and keep the first T columns.
        n = position.shape[3]
        position = nn.functional.pad(position, (1, 0)).reshape(b, HEADS, n + 1, t)[:, :, 1:]
        position = position.reshape(b, HEADS, t, n)[:, :, :, :t]
        weights = torch.softmax((content + position) / math.sqrt(self.dk), dim=-1)
        context = torch.matmul(weights, v).transpose(1, 2).reshape(b, t, D_MODEL)
        return self.linear_out(context)


class ConvModule(nn.Module):
    def __init__(self):
        super().__init__()
        # The pointwise convolutions are per-frame products; written as Linear layers on
        # [B, T, C] so that only the depthwise convolution needs the channels-first layout.
        self.pointwise_conv1 = nn.Linear(D_MODEL, 2 * D_MODEL, bias=False)
        self.depthwise_conv = nn.Conv1d(D_MODEL, D_MODEL, KERNEL, padding=(KERNEL - 1) // 2, groups=D_MODEL,
                                        bias=False)
        self.batch_norm = nn.BatchNorm1d(D_MODEL)
        self.pointwise_conv2 = nn.Linear(D_MODEL, D_MODEL, bias=False)

    def forward(self, x):
        x = nn.functional.glu(self.pointwise_conv1(x), dim=-1)
        x = self.depthwise_conv(x.transpose(1, 2))
        x = nn.functional.silu(self.batch_norm(x))
        return self.pointwise_conv2(x.transpose(1, 2))


class FeedForward(nn.Module):
    def __init__(self):
        super().__init__()
        self.linear1 = nn.Linear(D_MODEL, FF, bias=False)
        self.linear2 = nn.Linear(FF, D_MODEL, bias=False)

    def forward(self, x):
        return self.linear2(nn.functional.silu(self.linear1(x)))


class ConformerLayer(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm_feed_forward1, self.feed_forward1 = nn.LayerNorm(D_MODEL), FeedForward()
        self.norm_self_att, self.self_attn = nn.LayerNorm(D_MODEL), RelPositionAttention()
        self.norm_conv, self.conv = nn.LayerNorm(D_MODEL), ConvModule()
        self.norm_feed_forward2, self.feed_forward2 = nn.LayerNorm(D_MODEL), FeedForward()
        self.norm_out = nn.LayerNorm(D_MODEL)

    def forward(self, x, pe):
        x = x + 0.5 * self.feed_forward1(self.norm_feed_forward1(x))
        x = x + self.self_attn(self.norm_self_att(x), pe)
        x = x + self.conv(self.norm_conv(x))
        x = x + 0.5 * self.feed_forward2(self.norm_feed_forward2(x))
        return self.norm_out(x)


class Encoder(nn.Module):
    def __init__(self, layers):
        super().__init__()
        self.pre_encode = Subsampling()
        self.layers = nn.ModuleList(ConformerLayer() for _ in range(layers))

    def forward(self, features):  # [B, mels, T] log-mel features → [B, T/8, d_model]
        x = self.pre_encode(features)
        pe = relative_positions(x.shape[1], x.dtype)
        for layer in self.layers:
            x = layer(x, pe)
        return x


def randomize(model, seed):
    """Seeded weights of a plausible scale: PyTorch's default initialisation, plus
    norms and batch-norm statistics away from their trivial values."""
    torch.manual_seed(seed)
    for m in model.modules():
        if isinstance(m, (nn.Linear, nn.Conv1d, nn.Conv2d)):
            m.reset_parameters()
        if isinstance(m, nn.LayerNorm):
            nn.init.uniform_(m.weight, 0.8, 1.2)
            nn.init.uniform_(m.bias, -0.1, 0.1)
        if isinstance(m, nn.BatchNorm1d):
            nn.init.uniform_(m.weight, 0.8, 1.2)
            nn.init.uniform_(m.bias, -0.1, 0.1)
            m.running_mean.uniform_(-0.1, 0.1)
            m.running_var.uniform_(0.5, 1.5)


def quantize_weight_products(model):
    """Rewrites MatMul(A, W) [+ Add(bias)] with W an initializer into DynamicQuantizeMatMul.
    Returns the rewritten model and the number of products rewritten."""
    graph = model.graph
    inits = {i.name: i for i in graph.initializer}
    consumers = {}
    for node in graph.node:
        for name in node.input:
            consumers.setdefault(name, []).append(node)
    graph_outputs = {o.name for o in graph.output}
    new_nodes, dropped, removed_inits, added_inits, count = [], set(), set(), [], 0
    for node in graph.node:
        if id(node) in dropped:
            continue
        w = inits.get(node.input[1]) if node.op_type == "MatMul" and len(node.input) == 2 else None
        if w is None or len(w.dims) != 2 or w.data_type != onnx.TensorProto.FLOAT:
            new_nodes.append(node)
            continue
        weight = numpy_helper.to_array(w)  # [K, N]
        scale = np.abs(weight).max(axis=0) / 127.0
        scale[scale == 0] = 1.0
        q = np.clip(np.rint(weight / scale), -127, 127).astype(np.int8)
        base = node.name or w.name
        names = [base + "_int8", base + "_scale", base + "_zero_point"]
        added_inits += [numpy_helper.from_array(q, names[0]),
                        numpy_helper.from_array(scale.astype(np.float32), names[1]),
                        numpy_helper.from_array(np.zeros(q.shape[1], np.int8), names[2])]
        inputs, output = [node.input[0]] + names, node.output[0]
        # A bias Add right after the product (and nothing else reading the product) folds in.
        after = consumers.get(output, [])
        if len(after) == 1 and after[0].op_type == "Add" and output not in graph_outputs:
            add = after[0]
            other = add.input[1] if add.input[0] == output else add.input[0]
            if other in inits and list(inits[other].dims) == [q.shape[1]]:
                inputs.append(other)
                output = add.output[0]
                dropped.add(id(add))
        new_nodes.append(helper.make_node("DynamicQuantizeMatMul", inputs, [output], name=base + "_quant",
                                          domain="com.microsoft"))
        if len(consumers.get(w.name, [])) == 1:
            removed_inits.add(w.name)
        count += 1
    del graph.node[:]
    graph.node.extend(new_nodes)
    kept = [i for i in graph.initializer if i.name not in removed_inits]
    del graph.initializer[:]
    graph.initializer.extend(kept + added_inits)
    if not any(o.domain == "com.microsoft" for o in model.opset_import):
        model.opset_import.append(helper.make_opsetid("com.microsoft", 1))
    return model, count


def quantize_remaining_products(model):
    """The fully-int8 form: after quantize_weight_products, every other MatMul (the
    attention's products of two activations) and every pointwise convolution (the 1x1
    ones of the subsampling) in int8 too, written as ONNX Runtime's dynamic quantization
    writes them: each activation through DynamicQuantizeLinear (per-tensor uint8), then
    MatMulInteger or ConvInteger, Cast to float and Mul by the product of the scales (for
    a convolution, its bias added after; ConvInteger takes per-tensor uint8 weights).
    Returns the model and the counts of MatMuls and convolutions rewritten."""
    graph = model.graph
    inits = {i.name: i for i in graph.initializer}
    new_nodes, added_inits, removed_inits = [], [], set()
    matmuls = convs = 0

    def quantize_input(name, base):
        q, s, z = base + "_quantized", base + "_scale", base + "_zero_point"
        new_nodes.append(helper.make_node("DynamicQuantizeLinear", [name], [q, s, z], name=base + "_quantize"))
        return q, s, z

    def dequantize(integer, scale_a, scale_b, output, base):
        scales, as_float = base + "_scales", base + "_float"
        new_nodes.append(helper.make_node("Mul", [scale_a, scale_b], [scales], name=base + "_scales_mul"))
        new_nodes.append(helper.make_node("Cast", [integer], [as_float], name=base + "_cast",
                                          to=onnx.TensorProto.FLOAT))
        new_nodes.append(helper.make_node("Mul", [as_float, scales], [output], name=base + "_dequantize"))

    for index, node in enumerate(graph.node):
        base = (node.name or node.output[0]).replace("/", "_").strip("_") + f"_{index}"
        if node.op_type == "MatMul" and not any(i in inits for i in node.input):
            a, sa, za = quantize_input(node.input[0], base + "_a")
            b, sb, zb = quantize_input(node.input[1], base + "_b")
            product = base + "_int32"
            new_nodes.append(helper.make_node("MatMulInteger", [a, b, za, zb], [product], name=base + "_integer"))
            dequantize(product, sa, sb, node.output[0], base)
            matmuls += 1
            continue
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        w = inits.get(node.input[1]) if node.op_type == "Conv" and len(node.input) > 1 else None
        pointwise = (w is not None and len(w.dims) == 4 and list(w.dims[2:]) == [1, 1] and attrs.get("group", 1) == 1
                     and all(v == 0 for v in attrs.get("pads", [0])) and all(v == 1 for v in attrs.get("strides", [1])))
        if not pointwise:
            new_nodes.append(node)
            continue
        weight = numpy_helper.to_array(w)
        lo, hi = min(float(weight.min()), 0.0), max(float(weight.max()), 0.0)
        scale = np.float32((hi - lo) / 255.0 if hi > lo else 1.0)
        zero = np.uint8(np.clip(np.rint(-lo / scale), 0, 255))
        q = np.clip(np.rint(weight / scale) + zero, 0, 255).astype(np.uint8)
        names = [base + "_weight_uint8", base + "_weight_scale", base + "_weight_zero_point"]
        added_inits += [numpy_helper.from_array(q, names[0]), numpy_helper.from_array(np.array(scale), names[1]),
                        numpy_helper.from_array(np.array(zero), names[2])]
        removed_inits.add(w.name)
        x, sx, zx = quantize_input(node.input[0], base + "_x")
        product = base + "_int32"
        kept = {k: v for k, v in attrs.items() if k in ("dilations", "kernel_shape", "pads", "strides", "group")}
        new_nodes.append(helper.make_node("ConvInteger", [x, names[0], zx, names[2]], [product],
                                          name=base + "_integer", **kept))
        if len(node.input) > 2 and node.input[2]:
            unbiased = base + "_unbiased"
            dequantize(product, sx, names[1], unbiased, base)
            bias = numpy_helper.to_array(inits[node.input[2]]).reshape(1, -1, 1, 1)
            added_inits.append(numpy_helper.from_array(bias.astype(np.float32), base + "_bias"))
            removed_inits.add(node.input[2])
            new_nodes.append(helper.make_node("Add", [unbiased, base + "_bias"], [node.output[0]], name=base + "_bias_add"))
        else:
            dequantize(product, sx, names[1], node.output[0], base)
        convs += 1
    del graph.node[:]
    graph.node.extend(new_nodes)
    used = {name for n in graph.node for name in n.input}
    kept_inits = [i for i in graph.initializer if i.name not in removed_inits or i.name in used]
    del graph.initializer[:]
    graph.initializer.extend(kept_inits + added_inits)
    return model, matmuls, convs


def write_full_int8(out):
    """Writes DIR/encoder_int8_full.onnx from DIR/encoder_int8.onnx and notes its counts in
    DIR/encoder.json."""
    int8_path, full_path = os.path.join(out, "encoder_int8.onnx"), os.path.join(out, "encoder_int8_full.onnx")
    if os.path.exists(full_path):
        os.remove(full_path)
    graph, matmuls, convs = quantize_remaining_products(onnx.load(int8_path))
    onnx.save_model(graph, full_path)
    info_path = os.path.join(out, "encoder.json")
    with open(info_path) as f:
        info = json.load(f)
    info["full_int8"] = {"activation_matmuls": matmuls, "pointwise_convs": convs}
    with open(info_path, "w") as f:
        json.dump(info, f, indent=1)
    print(f"fully-int8 form: also {matmuls} MatMuls of two activations (MatMulInteger) and {convs} pointwise "
          f"convolutions (ConvInteger) in int8: {full_path}")


def write_probe(out):
    """DIR/probe_int8.onnx: one DynamicQuantizeMatMul of int8 weights beyond 7 bits, for the
    runner to see whether session.x64quantprecision=1 rewrites them as uint8 on this CPU."""
    weight = np.random.RandomState(0).randint(-127, 128, (64, 64)).astype(np.int8)
    node = helper.make_node("DynamicQuantizeMatMul", ["x", "probe_weight", "probe_scale", "probe_zero_point"], ["y"],
                            domain="com.microsoft")
    graph = helper.make_graph([node], "probe", [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [8, 64])],
                              [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [8, 64])],
                              [numpy_helper.from_array(weight, "probe_weight"),
                               numpy_helper.from_array(np.full(64, 0.01, np.float32), "probe_scale"),
                               numpy_helper.from_array(np.zeros(64, np.int8), "probe_zero_point")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                      helper.make_opsetid("com.microsoft", 1)]),
              os.path.join(out, "probe_int8.onnx"))


def count_weight_products(model):
    inits = {i.name for i in model.graph.initializer}
    counts = {}
    for node in model.graph.node:
        if node.op_type in ("MatMul", "Gemm", "Conv") and len(node.input) > 1 and node.input[1] in inits:
            counts[node.op_type] = counts.get(node.op_type, 0) + 1
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "onnx_reference"))
    parser.add_argument("--layers", type=int, default=LAYERS)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--check-frames", type=int, default=1001, help="mel frames of the check input (10 s)")
    parser.add_argument("--full-only", action="store_true",
                        help="only write the fully-int8 form from the int8 graph already in --out")
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    if args.full_only:
        write_full_int8(out)
        write_probe(out)
        return 0
    torch.set_grad_enabled(False)
    warnings.filterwarnings("ignore", category=UserWarning)  # the exporter's notes on constant folding
    started = time.time()

    model = Encoder(args.layers).eval()
    randomize(model, args.seed)
    # Weights and batch-norm statistics: what a model file of this encoder holds.
    params = sum(v.numel() for v in model.state_dict().values() if v.is_floating_point())
    print(f"encoder: {args.layers} layers, d_model {D_MODEL}, {HEADS} heads, ff {FF}, conv kernel {KERNEL}, "
          f"subsampling x8 with {CHANNELS} channels: {params:,} parameters")

    generator = torch.Generator().manual_seed(args.seed + 1)
    features = torch.randn(1, MELS, args.check_frames, generator=generator)
    expected = model(features).numpy()

    fp32_path, int8_path = os.path.join(out, "encoder_fp32.onnx"), os.path.join(out, "encoder_int8.onnx")
    with tempfile.TemporaryDirectory(dir=out) as scratch:
        # Over 2 GB of weights: the exporter writes them beside the graph, one file each;
        # they are gathered into one data file below.
        raw = os.path.join(scratch, "encoder.onnx")
        # The exporter compares every pair of same-shaped weights to share equal ones: hours
        # for 265 large matrices, and never a match among random weights.
        torch._C._jit_pass_onnx_deduplicate_initializers = lambda graph, params, training: params
        torch.onnx.export(model, (features,), raw, input_names=["features"], output_names=["encoded"],
                          dynamic_axes={"features": {2: "frames"}, "encoded": {1: "encoder_frames"}},
                          opset_version=17, do_constant_folding=True)
        del model
        graph = onnx.load(raw, load_external_data=True)
    for stale in (fp32_path, fp32_path + ".data", int8_path, os.path.join(out, "encoder_int8_full.onnx")):
        if os.path.exists(stale):
            os.remove(stale)
    products = count_weight_products(graph)
    onnx.save_model(graph, fp32_path, save_as_external_data=True, all_tensors_to_one_file=True,
                    location=os.path.basename(fp32_path) + ".data", size_threshold=1024)
    graph = onnx.load(fp32_path, load_external_data=True)
    graph, rewritten = quantize_weight_products(graph)
    onnx.save_model(graph, int8_path)
    print(f"weight products in the float graph: {products}; rewritten as DynamicQuantizeMatMul: {rewritten} "
          f"(per-column symmetric int8 weights)")

    info = {"parameters": params, "layers": args.layers, "weight_products": products, "quantized_products": rewritten,
            "seed": args.seed, "check_frames": args.check_frames, "torch": torch.__version__, "onnx": onnx.__version__}
    with open(os.path.join(out, "check_input.bin"), "wb") as f:
        f.write(features.numpy().astype(np.float32).tobytes())
    with open(os.path.join(out, "check_expected.bin"), "wb") as f:
        f.write(expected.astype(np.float32).tobytes())
    with open(os.path.join(out, "encoder.json"), "w") as f:
        json.dump(info, f, indent=1)
    del graph
    write_full_int8(out)
    write_probe(out)
    print(f"wrote {fp32_path}, {int8_path} and the fully-int8 form in {time.time() - started:.0f} s; "
          f"check them with: node bench/onnx_reference/run_encoder.mjs --check {out}")


if __name__ == "__main__":
    sys.exit(main())
