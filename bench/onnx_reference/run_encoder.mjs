// Times the reference speech encoder (make_encoder.py's ONNX graphs) with ONNX Runtime's
// CPU execution provider, from the onnxruntime-node package.
//
//   node run_encoder.mjs --model FILE [--frames N] [--threads N] [--runs N] [--warmup N] [--spinning on|off|auto]
//                        [--precise]
//       times N runs on [1, 128, frames] features after the warm-up and prints the median
//   node run_encoder.mjs --check DIR
//       runs DIR's float graph and each int8 form (make_encoder.py's weight products, and its
//       fully-int8 form when present) at both int8 settings on the check input make_encoder.py
//       saved, prints how far each lands from PyTorch's output or from float32, and ends with
//       one line "result {JSON}" of the same figures
//   node run_encoder.mjs --serve --model FILE [--threads N] [--spinning on|off|auto] [--frames N] [--precise]
//       for bench/speech_runtime: prints "ready {settings}", then answers each line "run FRAMES"
//       on standard input with "time SECONDS" (one timed run; the first of a length is preceded by two warm-up runs)
//
// Settings are the peer's best: every graph optimization, sequential execution, intra-op
// threads = the cores used (default: every CPU this process may run on). --precise sets
// session.x64quantprecision=1: on an x86 CPU whose int8 kernels pair products into 16-bit
// sums (vpmaddubsw, every one without VNNI) ONNX Runtime's default uint8 x int8 products
// saturate; with it the int8 weights are made uint8 and the uint8 x uint8 kernels, which
// widen to 16 bits first, run instead (slower, exact). Spinning of the
// intra-op threads is ONNX Runtime's default (on); "auto" times both at --frames (3 runs
// each after a warm-up, each from idle) and keeps the faster.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { performance } from 'node:perf_hooks';
import ort from 'onnxruntime-node';

const MELS = 128;

function parseArgs(argv) {
  const args = { frames: 1001, threads: 0, runs: 5, warmup: 2, spinning: 'on', serve: false, precise: false };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    const count = (v, min) => {
      const n = Number(v);
      if (!Number.isInteger(n) || n < min) usage(`${a} takes a whole number >= ${min}`);
      return n;
    };
    if (a === '--model') args.model = next();
    else if (a === '--check') args.check = next();
    else if (a === '--frames') args.frames = count(next(), 1);
    else if (a === '--threads') args.threads = count(next(), 1);
    else if (a === '--runs') args.runs = count(next(), 1);
    else if (a === '--warmup') args.warmup = count(next(), 0);
    else if (a === '--spinning') {
      args.spinning = next();
      if (!['on', 'off', 'auto'].includes(args.spinning)) usage('--spinning takes on, off or auto');
    } else if (a === '--serve') args.serve = true;
    else if (a === '--precise') args.precise = true;
    else usage(`unknown argument ${a}`);
  }
  if (!args.model && !args.check) usage('--model or --check is needed');
  if (!args.threads) args.threads = usableCpus();
  return args;
}

function usage(why) {
  process.stderr.write(`run_encoder: ${why}\nusage: node run_encoder.mjs --model FILE [--frames N] [--threads N] ` +
                       '[--runs N] [--warmup N] [--spinning on|off|auto] [--precise] [--serve] | --check DIR\n');
  process.exit(2);
}

// The CPUs this process may run on (its affinity mask, as taskset sets it).
function usableCpus() {
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

function options(threads, spinning, precise = false) {
  const session = { intra_op: { allow_spinning: spinning ? '1' : '0' } };
  if (precise) session.x64quantprecision = '1';
  return {
    executionProviders: ['cpu'],
    graphOptimizationLevel: 'all',
    executionMode: 'sequential',
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    enableCpuMemArena: true,
    enableMemPattern: true,
    extra: { session },
  };
}

function settingsText(threads, spinning, model, precise) {
  return `ONNX Runtime ${ort.env.versions.node} (CPU), ${path.basename(model)}: intraOpNumThreads ${threads}, ` +
         `interOpNumThreads 1, executionMode sequential, graphOptimizationLevel all, ` +
         `session.intra_op.allow_spinning ${spinning ? 1 : 0}, session.x64quantprecision ${precise ? 1 : 0}`;
}

// Seeded features: the time depends only on the shape.
function features(frames) {
  const data = new Float32Array(MELS * frames);
  let s = 12345;
  for (let i = 0; i < data.length; ++i) {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    data[i] = (s / 4294967296 - 0.5) * 4;
  }
  return { features: new ort.Tensor('float32', data, [1, MELS, frames]) };
}

async function timeRun(session, feeds) {
  const t0 = performance.now();
  const out = await session.run(feeds);
  const t = (performance.now() - t0) / 1000;
  for (const v of Object.values(out)) v.dispose?.();
  return t;
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const n = v.length;
  return n % 2 ? v[(n - 1) / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Waits until this process is idle (under 0.5 ms of CPU, every thread, in a 10 ms window):
// with spinning on, the intra-op workers keep spinning for tens of milliseconds after a run
// returns. At most 2 s.
async function settle() {
  const start = performance.now();
  while (performance.now() - start < 2000) {
    const before = process.cpuUsage(), t0 = performance.now();
    await new Promise((resolve) => setTimeout(resolve, 10));
    const used = process.cpuUsage(before), window = performance.now() - t0;
    if ((used.user + used.system) / 1000 < 0.5 * window / 10) return;
  }
}

// Opens the session with the spinning asked for; with "auto", times both and keeps the
// faster, each run starting with the process idle, as bench/speech_runtime times it.
async function openSession(args) {
  if (args.spinning !== 'auto') {
    const spinning = args.spinning === 'on';
    return { session: await ort.InferenceSession.create(args.model, options(args.threads, spinning, args.precise)),
             spinning, note: '' };
  }
  const feeds = features(args.frames);
  const timed = {};
  for (const spinning of [true, false]) {
    const session = await ort.InferenceSession.create(args.model, options(args.threads, spinning, args.precise));
    for (let r = 0; r < 2; ++r) await timeRun(session, feeds);
    const times = [];
    for (let r = 0; r < 3; ++r) {
      await settle();
      times.push(await timeRun(session, feeds));
    }
    timed[spinning] = median(times);
    await session.release();
  }
  const spinning = timed[true] <= timed[false];
  const note = `spinning chosen by timing at ${args.frames} frames: on ${timed[true].toFixed(3)} s, ` +
               `off ${timed[false].toFixed(3)} s`;
  return { session: await ort.InferenceSession.create(args.model, options(args.threads, spinning, args.precise)),
           spinning, note };
}

async function serve(args) {
  const { session, spinning, note } = await openSession(args);
  process.stdout.write(`ready ${settingsText(args.threads, spinning, args.model, args.precise)}${note ? '; ' + note : ''}\n`);
  const inputs = new Map();  // made once per length, so that runs leave no garbage for a collection during another's
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [command, value] = line.trim().split(/\s+/);
    const frames = Number(value);
    if (command !== 'run' || !Number.isInteger(frames) || frames < 1) {
      process.stdout.write(`error expected "run FRAMES", got "${line}"\n`);
      continue;
    }
    let feeds = inputs.get(frames);
    if (!feeds) {
      feeds = features(frames);
      inputs.set(frames, feeds);
      // The first runs of a length size ONNX Runtime's arena and memory plan.
      for (let r = 0; r < 2; ++r) await timeRun(session, feeds);
    }
    process.stdout.write(`time ${(await timeRun(session, feeds)).toFixed(6)}\n`);
  }
  await session.release();
}

async function timeOnce(args) {
  const { session, spinning, note } = await openSession(args);
  console.log(settingsText(args.threads, spinning, args.model, args.precise) + (note ? `\n${note}` : ''));
  const feeds = features(args.frames);
  for (let r = 0; r < args.warmup; ++r) await timeRun(session, feeds);
  const times = [];
  for (let r = 0; r < args.runs; ++r) times.push(await timeRun(session, feeds));
  console.log(`${args.frames} frames: median ${median(times).toFixed(3)} s of ${args.runs} ` +
              `(${Math.min(...times).toFixed(3)}..${Math.max(...times).toFixed(3)})`);
  await session.release();
}

function relativeDifference(a, b) {
  let diff = 0, norm = 0;
  for (let i = 0; i < a.length; ++i) {
    diff += (a[i] - b[i]) ** 2;
    norm += b[i] ** 2;
  }
  return Math.sqrt(diff / norm);
}

function identical(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i)
    if (a[i] !== b[i] && !(Number.isNaN(a[i]) && Number.isNaN(b[i]))) return false;
  return true;
}

// An int8 form is close enough to float32 below this relative Frobenius distance: exact
// int8 products land at about 2e-2 from float32 on this encoder, saturated ones at 0.35-0.4.
const INT8_LIMIT = 0.1;

// Whether session.x64quantprecision=1 takes effect on this CPU: ONNX Runtime applies it only
// where its uint8 x int8 and uint8 x uint8 kernels differ, rewriting int8 weights as uint8
// (an initializer named "..._s8_2_u8" in the optimized graph). Undefined without the probe.
async function preciseTakesEffect(dir) {
  const probe = path.join(dir, 'probe_int8.onnx');
  if (!fs.existsSync(probe)) return undefined;
  const optimized = path.join(os.tmpdir(), `vocalet-probe-${process.pid}.onnx`);
  try {
    const o = { ...options(1, false, true), optimizedModelFilePath: optimized, logSeverityLevel: 3 };
    await (await ort.InferenceSession.create(probe, o)).release();
    return fs.readFileSync(optimized).includes('_s8_2_u8');
  } finally {
    fs.rmSync(optimized, { force: true });
  }
}

async function check(dir) {
  const info = JSON.parse(fs.readFileSync(path.join(dir, 'encoder.json'), 'utf8'));
  const read = (name) => {
    const b = fs.readFileSync(path.join(dir, name));
    return new Float32Array(b.buffer, b.byteOffset, b.byteLength / 4);
  };
  const input = read('check_input.bin'), expected = read('check_expected.bin');
  const feeds = { features: new ort.Tensor('float32', input, [1, MELS, info.check_frames]) };
  const runGraph = async (name, precise) => {
    let out;
    try {
      const session = await ort.InferenceSession.create(path.join(dir, name), options(usableCpus(), true, precise));
      out = await session.run(feeds);
      await session.release();
    } catch (e) {
      console.log(`${name}${precise ? ' (session.x64quantprecision=1)' : ''} did not run: ${e.message}`);
      process.exit(1);
    }
    if (out.encoded.data.length !== expected.length) {
      console.log(`${name} gives ${out.encoded.data.length} values, PyTorch ${expected.length}`);
      process.exit(1);
    }
    return out.encoded.data;
  };
  const fp32 = await runGraph('encoder_fp32.onnx', false);
  const result = { fp32_vs_pytorch: relativeDifference(fp32, expected), frames: info.check_frames, forms: {} };
  const forms = [['int8', 'encoder_int8.onnx']];
  if (fs.existsSync(path.join(dir, 'encoder_int8_full.onnx'))) forms.push(['int8_full', 'encoder_int8_full.onnx']);
  const lines = [];
  for (const [form, file] of forms) {
    const plain = await runGraph(file, false), precise = await runGraph(file, true);
    const r = { default: relativeDifference(plain, fp32), precise: relativeDifference(precise, fp32),
                precise_changes_output: !identical(plain, precise) };
    result.forms[form] = r;
    lines.push(`${form === 'int8' ? 'int8' : 'fully-int8'} vs fp32 ${r.default.toExponential(2)} by default, ` +
               `${r.precise.toExponential(2)} with session.x64quantprecision=1` +
               (r.precise_changes_output ? '' : ' (outputs equal bit for bit: exact products either way)'));
  }
  result.precise_takes_effect = await preciseTakesEffect(dir);
  if (result.precise_takes_effect !== undefined)
    lines.push(result.precise_takes_effect
                   ? 'session.x64quantprecision=1 takes effect on this CPU (int8 weights made uint8: the uint8 x uint8 kernels run)'
                   : 'session.x64quantprecision=1 has no effect on this CPU (the int8 weights stay int8)');
  const full = info.full_int8 ? `; the fully-int8 form also ${info.full_int8.activation_matmuls} MatMuls of two ` +
                                `activations and ${info.full_int8.pointwise_convs} pointwise convolutions` : '';
  console.log(`${info.parameters} parameters, ${info.quantized_products} weight products in int8${full}; ` +
              `${info.check_frames} frames: ONNX Runtime fp32 vs PyTorch ${result.fp32_vs_pytorch.toExponential(2)}, ` +
              `${lines.join(', ')} (relative Frobenius)`);
  const weights = result.forms.int8;
  const ok = result.fp32_vs_pytorch < 1e-3 && Math.min(weights.default, weights.precise) < INT8_LIMIT;
  if (!ok) console.log('the ONNX graphs do not match the PyTorch encoder closely enough at either int8 setting');
  result.limit = INT8_LIMIT;
  console.log(`result ${JSON.stringify(result)}`);
  process.exit(ok ? 0 : 1);
}

const args = parseArgs(process.argv.slice(2));
if (args.check) await check(args.check);
else if (args.serve) await serve(args);
else await timeOnce(args);
